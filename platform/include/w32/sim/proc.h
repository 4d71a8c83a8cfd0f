// Process records (`proc/<pid>.json` in the sim root) and the modelled identity of processes:
// image path, command line, parent, token (user SID, integrity, elevation, session), exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/types.h"

namespace w32::sim {

inline constexpr char kLocalSystemSid[] = "S-1-5-18";
inline constexpr char kDefaultUserSid[] = "S-1-5-21-3623811015-3361044348-30300820-1001";
inline constexpr char kDefaultUserName[] = "User";

struct TokenState {
  std::string user = kDefaultUserSid;  // SID text
  DWORD integrity = 0x2000;            // mandatory-label RID
  bool elevated = false;
  DWORD session = 1;
  nlohmann::json ToJson() const;
  static TokenState FromJson(const nlohmann::json& j);
  friend bool operator==(const TokenState&, const TokenState&) = default;
};

// The console session (`session.json`): its id (0xFFFFFFFF when there is none) and the logged-on
// user's SID (empty when nobody is logged on). A fresh root has session 1 with the default user.
struct ConsoleState {
  DWORD session = 1;
  std::string user = kDefaultUserSid;
};
ConsoleState Console();
void SetConsole(const ConsoleState& state);

// The token of a process with no record of its own: the console user, medium, not elevated.
TokenState DefaultToken();

// A file of /proc/<pid>/ read whole; nothing when the process is gone, also when it was reaped
// during the read (which then fails with ESRCH).
std::optional<std::string> LinuxProcFile(int pid, std::string_view name);
// Linux facts about a pid: start time in clock ticks since boot (0 when gone), zombie state.
std::uint64_t LinuxStartTicks(int pid);
bool LinuxZombie(int pid);
// The process exists and has not ended, from one read of its stat: a process reaped between two
// reads (one for its start, one for its state) would read as neither gone nor ended.
bool LinuxLive(int pid);
// The exit code the kernel keeps for a zombie, if it is one.
std::optional<int> LinuxZombieStatus(int pid);

// The record of pid, if it exists and belongs to the process now holding that pid (or to one that
// has ended, when the pid is free).
std::optional<nlohmann::json> ReadProcessRecord(DWORD pid);
// The record of pid if it belongs to the process that started at `startTicks` (a record without
// a start is taken): for a caller that knows the process, with no read of /proc.
std::optional<nlohmann::json> ReadProcessRecord(DWORD pid, std::uint64_t startTicks);
// Read-modify-write of a record (created empty when missing).
void UpdateProcessRecord(DWORD pid, const std::function<void(nlohmann::json&)>& fn);
// Pids of live (non-zombie) processes that have a record in this root, ascending.
std::vector<DWORD> LiveRecordedPids();

// A process's record lives, as its process object does on Windows, while the process runs or a
// live process of the root holds an object for it. A holder marks itself (`proc/<pid>.by.<holder>`)
// while it has one; the mark goes with the object.
void HoldProcessRecord(DWORD pid);
void ReleaseProcessRecord(DWORD pid);
// The process `pid` (started at `startTicks`; 0: not known) has ended: its message channel and the
// marks of holders that are gone are removed, and its record (with its change counter and lock)
// unless a live holder still has an object or its parent still runs (which may yet ask how it
// ended); the records of its own ended children go with it. A record of another start on the pid
// is left alone.
void ReclaimProcessRecord(DWORD pid, std::uint64_t startTicks);

// This process's record, written on first need in each root for a process the layer did not start.
nlohmann::json SelfRecord();
TokenState CurrentToken();
TokenState ProcessToken(DWORD pid);
std::optional<DWORD> ParentOf(DWORD pid);

// Windows form of a native path: under the root's drive folders `fs/<d>/…` it is `D:\…`; any other
// path shows as `Z:\…` with backslashes.
std::u16string WindowsPathOf(const std::string& nativePath);

// UTF-8 ↔ UTF-16 (lenient both ways; the strict forms live with the strings area).
std::u16string Widen(std::string_view s);
std::string Narrow(std::u16string_view s);

}  // namespace w32::sim
