// Shared by the process, thread and token areas and their control sides.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "w32/clock.h"
#include "w32/sim/handles.h"
#include "w32/sim/proc.h"
#include "w32/types.h"

namespace w32::procimpl {

inline HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

DWORD CurrentTid();

// --- Processes ---------------------------------------------------------------------------------
// A process as seen by the handles that refer to it. State that waits read is guarded by KernelLock.
struct ProcState {
  DWORD pid = 0;
  virtual ~ProcState() = default;
  virtual bool EndedLocked() = 0;  // KernelLock held
  // When the process is known to end at a platform time (scripted children).
  virtual std::optional<steady_clock::time_point> EndTime() { return std::nullopt; }
  virtual DWORD ExitCode() = 0;  // only once ended
  virtual BOOL Terminate(UINT code) = 0;
  virtual void Resume() {}  // the go-ahead of a suspended child
  bool Ended();
  DWORD Wait(std::optional<steady_clock::time_point> deadline);
};

struct ProcessObject : sim::KernelObject {
  ProcessObject(std::shared_ptr<ProcState> s, DWORD a) : state(std::move(s)), access(a) {}
  const char* Kind() const override { return "Process"; }
  DWORD Wait(std::optional<steady_clock::time_point> deadline) override { return state->Wait(deadline); }
  bool Multiwaitable() const override { return true; }
  bool Signalled() override { return state->EndedLocked(); }
  std::shared_ptr<ProcState> state;
  DWORD access;
};

// The process a handle names (the pseudo handle included), or null with the last error set.
std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h);
// A process object for the current process.
std::shared_ptr<ProcState> SelfState();
// Process objects (real or scripted) by pid, for OpenProcess.
std::shared_ptr<ProcState> KnownState(DWORD pid);
bool IsScriptedPid(DWORD pid);
// Runs `gone` on the process reaper's thread once the process `pid` has ended (also a process this
// one did not start; at once when it has ended already). `gone` must not wait for the reaper.
void WatchProcessEnd(DWORD pid, std::function<void()> gone);

// --- Threads -----------------------------------------------------------------------------------
struct ThreadState {
  DWORD tid = 0;
  DWORD pid = 0;
  std::u16string description;
  DWORD suspend = 0;
  INT32 priority = 0;
  bool ended = false;  // KernelLock
  DWORD exitCode = 259;
  std::shared_ptr<ProcState> process;  // the main thread of a child we started
};

struct ThreadObject : sim::KernelObject {
  ThreadObject(std::shared_ptr<ThreadState> s, DWORD a) : state(std::move(s)), access(a) {}
  const char* Kind() const override { return "Thread"; }
  DWORD Wait(std::optional<steady_clock::time_point> deadline) override;
  bool Multiwaitable() const override { return true; }
  bool Signalled() override { return state->process ? state->process->EndedLocked() : state->ended; }
  std::shared_ptr<ThreadState> state;
  DWORD access;
};

std::mutex& ThreadsMutex();
// The calling thread's entry (registered on first use).
std::shared_ptr<ThreadState> CurrentThreadState();
std::shared_ptr<ThreadState> LocalThread(DWORD tid);
void AddThread(const std::shared_ptr<ThreadState>& t);
std::vector<std::shared_ptr<ThreadState>> LocalThreads();

// --- Tokens ------------------------------------------------------------------------------------
struct TokenObject : sim::KernelObject {
  TokenObject(sim::TokenState s, DWORD a, bool p) : state(std::move(s)), access(a), primary(p) {}
  const char* Kind() const override { return "Token"; }
  sim::TokenState state;
  DWORD access;
  bool primary;
};

// --- Journal -----------------------------------------------------------------------------------
struct LaunchRecord {
  std::u16string application;
  std::u16string commandLine;
  DWORD flags = 0;
  std::vector<std::u16string> environment;
  std::u16string folder;
  bool scripted = false;
  bool started = false;
  DWORD pid = 0;
  DWORD error = 0;
};
void JournalLaunch(LaunchRecord r);
std::vector<LaunchRecord> Launches();
void ClearLaunches();

// Scripted launcher (control side).
struct ScriptEntry {
  enum class Kind { ExitAfter, NeverExit, FailToStart } kind = Kind::ExitAfter;
  std::chrono::nanoseconds after{0};
  DWORD exitCode = 0;
  DWORD error = 2;
  std::u16string image;  // Windows file name to match, case-insensitive; empty = the next child
};
void UseScripted(bool on);
void AddScript(ScriptEntry e);

struct PriorityRecord {
  std::string call;
  DWORD target = 0;
  INT32 value = 0;
  BOOL result = 0;
};
void JournalPriority(PriorityRecord r);
std::vector<PriorityRecord> Priorities();

}  // namespace w32::procimpl
