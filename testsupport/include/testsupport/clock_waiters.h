// Waiting in tests for threads to block on the manual platform clock, so that a test moves the
// clock only once the thread it means to wake is asleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "testsupport/eventually.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"

namespace testsupport {

// Threads blocked with a time-out (a wait without one has no deadline to step to).
inline std::size_t TimedClockWaiters() {
  std::size_t n = 0;
  for (const auto& w : w32::ctl::Clock::waiters()) n += w.deadline != w32::steady_clock::time_point::max();
  return n;
}

// Until at least `n` threads block on the platform clock, with a time-out or without.
inline bool WaitForClockWaiters(std::size_t n = 1, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  return Eventually([n] { return w32::ctl::Clock::waiters().size() >= n; }, guard);
}

// Until at least `n` threads block on the platform clock with a time-out.
inline bool WaitForTimedClockWaiters(std::size_t n = 1, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  return Eventually([n] { return TimedClockWaiters() >= n; }, guard);
}

// Until the thread named `thread` blocks on the platform clock (with a time-out when `timed`).
inline bool WaitForClockWaiter(const std::string& thread, bool timed = false,
                               std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  return Eventually([&] {
    for (const auto& w : w32::ctl::Clock::waiters())
      if (w.thread == thread && (!timed || w.deadline != w32::steady_clock::time_point::max())) return true;
    return false;
  }, guard);
}

}  // namespace testsupport
