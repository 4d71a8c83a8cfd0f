// Control side of processes, threads, tokens and sessions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/sim/proc.h"
#include "w32/types.h"

namespace w32::ctl {

using Token = w32::sim::TokenState;

struct Processes {
  // The recording launcher: children are script entries, no real process starts.
  static void useScripted();
  // Real Linux processes again (the default); clears the script.
  static void useReal();
  // Script entries, consumed in order by the next child whose Windows image file name matches
  // (case-insensitive, ".exe" optional; empty matches any). A child with no entry fails to start
  // with ERROR_FILE_NOT_FOUND.
  static void exitAfter(std::chrono::nanoseconds platformTime, DWORD exitCode, std::u16string image = {});
  static void neverExit(std::u16string image = {});
  static void failToStart(DWORD error, std::u16string image = {});

  struct Launch {
    std::u16string application;  // as given (empty for NULL)
    std::u16string commandLine;
    DWORD flags = 0;
    std::vector<std::u16string> environment;  // the given block (empty for the parent's)
    std::u16string folder;                    // as given (empty for NULL)
    bool scripted = false;
    bool started = false;
    DWORD pid = 0;
    DWORD error = 0;
  };
  static std::vector<Launch> launches();
  static void clearJournal();

  // The record of any process of the root (null when none).
  static std::optional<nlohmann::json> record(DWORD pid);
  // Sets any process's token through its record (this process included).
  static void setToken(DWORD pid, const Token& token);
  static Token token(DWORD pid);
  // Kills every other process with a record in the root (with the plain children of its process
  // group) and waits, at most `guard` of real time, until they are gone; the pids it killed. What
  // owns a root ends its programs with it, however it leaves.
  static std::vector<DWORD> endAll(std::chrono::milliseconds guard = std::chrono::seconds(10));

  struct PriorityCall {
    std::string call;  // "SetThreadPriority" or "SetPriorityClass"
    DWORD target = 0;  // tid or pid
    INT32 value = 0;
    BOOL result = 0;
  };
  static std::vector<PriorityCall> priorityCalls();
};

struct Threads {
  // The full description the layer keeps for a thread of this process (empty when none).
  static std::u16string description(DWORD tid);
  // Suspend state of a thread of another process, kept in its record.
  static DWORD suspendCount(DWORD pid, DWORD tid);
  static void setSuspendCount(DWORD pid, DWORD tid, DWORD count);
};

struct Sessions {
  // The console user logs on (SID) or off; the console session can be absent.
  static void logOn(const std::string& userSid = w32::sim::kDefaultUserSid, DWORD session = 1);
  static void logOff();
  static void noConsoleSession();
};

}  // namespace w32::ctl
