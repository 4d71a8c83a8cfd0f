// Between the pieces of the process area (process*.cpp): the registry of what this process knows
// of processes, the real process object and the launch rules they all follow. No other area
// includes it; theirs is process_internal.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_internal.h"
#include "w32/process.h"

namespace w32::procimpl::local {

// The scripted launcher, the process objects by pid, and the journals of this process.
struct Registry {
  std::mutex m;
  bool scripted = false;
  std::deque<ScriptEntry> script;
  DWORD nextScriptedPid = 0x40000000;
  std::map<DWORD, std::weak_ptr<ProcState>> known;
  std::vector<LaunchRecord> launches;
  std::vector<PriorityRecord> priorities;
};
Registry& R();

// --- Real processes (process_real.cpp) -----------------------------------------------------------
int PidfdOpen(pid_t pid);

struct RealProc : ProcState {
  int pidfd = -1;
  bool child = false;
  bool ended = false;                // KernelLock
  std::optional<int> exitStatus;     // exit code, when it exited normally
  bool signalled = false;
  std::uint64_t startTicks = 0;
  bool holds = false;  // this object keeps the process's record (see sim::HoldProcessRecord)
  bool host = false;   // a process with no record (not started under the layer): of the opener's user
  std::optional<DWORD> terminatedWith;  // KernelLock; a host process's TerminateProcess code
  ~RealProc() override;
  // Ended once the process has exited, as its process object is signalled then for every handle;
  // the reaper records how a little later.
  bool EndedLocked() override;
  DWORD ExitCode() override;
  BOOL Terminate(UINT code) override;
  void Resume() override;
  int goFd = -1;  // write end of the go-ahead pipe while suspended
  std::mutex goMutex;
};

// Hands the process to the reaper thread, which records how it ends and wakes its waiters.
void WatchReal(std::shared_ptr<RealProc> p);

// --- Scripted children (process_scripted.cpp) ----------------------------------------------------
// Starts the next scripted child that matches, while the scripted launcher is on (nullopt while it
// is off): the journal entry is completed and kept, the last error set.
std::optional<BOOL> StartScripted(LaunchRecord& journal, LPCWSTR application, std::u16string_view commandLine,
                                  DWORD creationFlags, PROCESS_INFORMATION* pi);

// --- Anonymous pipes (process_pipes.cpp) ---------------------------------------------------------
// The descriptor of an inheritable pipe end, for a child's standard handles; -1 for anything else.
int InheritableFd(HANDLE h);

// Hands a started process and its first thread to the caller as CreateProcess does, ERROR_SUCCESS set.
BOOL ReturnStarted(const std::shared_ptr<ProcState>& process, DWORD threadId, DWORD creationFlags,
                   PROCESS_INFORMATION* pi);

// --- Names (process_launch.cpp) ------------------------------------------------------------------
// The file name of a Windows path.
std::u16string FileNameOf(std::u16string_view winPath);
// The first token of a command line by the program-name rule.
std::u16string FirstToken(std::u16string_view cmd);

}  // namespace w32::procimpl::local
