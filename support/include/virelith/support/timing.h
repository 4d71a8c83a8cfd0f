// Retries, timestamps and scope timers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "w32/clock.h"

namespace paneforge {

// Runs the action up to three times, 100 ms apart, until it returns true.
bool RetryThreeTimes(const std::function<bool()>& action);

// Local time "%Y-%m-%d %H:%M:%S.mmm".
std::string FormatTimestamp(w32::system_clock::time_point t);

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
