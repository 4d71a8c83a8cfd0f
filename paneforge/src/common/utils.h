// Small helpers shared by the whole plug-in: data folder, text conversions, files, retries,
// timestamps, timers, command lines and processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "w32/clock.h"
#include "w32/types.h"

namespace paneforge {

// LocalAppDataLow\Quorvane\Virelith, or logs\Quorvane\Virelith (relative) when the known folder
// cannot be obtained. Not created here.
std::u16string GetDataFolder();

// Joins Windows path pieces with a single "\".
std::u16string JoinPath(std::u16string_view base, std::u16string_view rest);

// UTF-16 → UTF-8 is lenient (lone surrogates become U+FFFD); UTF-8 → UTF-16 is strict. Both throw
// std::runtime_error("...() failed with error <code>") when the conversion fails.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
// NUL-terminated input; no error report (invalid input gives an empty string).
std::u16string Utf8CStringToWide(const char* text);
// A BSTR the caller frees, or null when the text converts to nothing (null pointer, error).
w32::BSTR Utf8ToBstr(const char* text);

// "Native error: <system text> [<code>]"; empty for 0.
std::string FormatNativeError(w32::DWORD code);

// Whole-file read (CR LF read as LF; empty on failure) and write (replacing the content).
std::string ReadTextFile(const std::u16string& path);
bool WriteTextFile(const std::u16string& path, const std::string& content);

// Runs the action up to three times, 100 ms apart, until it returns true.
bool RetryThreeTimes(const std::function<bool()>& action);

// Local time "%Y-%m-%d %H:%M:%S.mmm".
std::string FormatTimestamp(w32::system_clock::time_point t);

// Longest run of consecutive UTF-16 units common to both (case-sensitive).
std::int32_t LongestCommonSubstringLength(std::u16string_view a, std::u16string_view b);

// Raw-input mouse button flags as "Left Button Down, Mouse Wheel".
std::string MouseFlagsToString(std::uint32_t flags);

// {program, command line}: every element quoted by the standard argv rules, program first.
// Throws std::runtime_error("No command, no fun") for an empty list.
std::pair<std::string, std::string> BuildCommandLine(const std::vector<std::string>& commandAndArgs);

// Starts the program detached and waits at most 10 s; a child still running then is terminated
// with exit code 1. True only when the child started and exited in time (any exit code).
bool RunProcessWithTimeout(const std::string& program, const std::vector<std::string>& args);
// Starts the program detached without waiting. True when it started.
bool LaunchDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// Full Win32 image path of a process; empty on failure.
std::u16string GetProcessImagePath(std::uint32_t processId);

// The running client's image path (see FindProductProcess in common/product_process.h).
std::optional<std::u16string> FindProductExecutablePath();

// Calls the callback on destruction with the whole microseconds since construction.
class ScopedTimer {
 public:
  using Callback = std::function<void(std::chrono::microseconds elapsed, w32::steady_clock::time_point start)>;
  explicit ScopedTimer(Callback callback);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Callback callback_;
  w32::steady_clock::time_point start_;
};

// A timer that, on destruction, sleeps for the rest of `period` (whole milliseconds, rounded up).
class ScopedThreadSleeper {
 public:
  explicit ScopedThreadSleeper(std::chrono::microseconds period);

 private:
  ScopedTimer timer_;
};

// "TIMER[<name>] => <us> [us]" at debug level when the scope ends.
ScopedTimer MakePhaseTimer(std::string name);

}  // namespace paneforge
