// Control side of the platform clock: manual time for tests, frequency, system time, time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "w32/clock.h"

namespace w32::ctl {

struct Clock {
  // Manual time starting at `start` since the modelled boot; system time 2025-01-01 00:00:00 UTC,
  // time zone UTC. Call before any system code runs.
  static void manual(std::chrono::nanoseconds start = {});
  // Back to the host's clocks and time zone.
  static void real();
  // Real time times `factor` (what a root's config "timeScale" selects in every process).
  static void scaled(double factor);
  // Steps through pending deadlines, waking waiters and waiting until they block again (real guard).
  static void advance(std::chrono::nanoseconds d);
  static void advanceTo(steady_clock::time_point t);
  static void setPerformanceFrequency(std::int64_t hz);
  static void setSystemTime(system_clock::time_point t);  // manual mode
  // The zone GetLocalTime, LocalTime and FileTimeToLocalFileTime use (manual and real mode).
  static void setTimeZone(const TIME_ZONE_INFORMATION& tzi);
  // How long advance waits for a woken thread to block again before it fails (default 2 s).
  static void setGuard(std::chrono::milliseconds realGuard);
  struct Waiter {
    std::string thread;
    steady_clock::time_point deadline;  // time_point::max() for a wait without time-out
  };
  // Threads blocked in a platform wait (manual mode), in the order they blocked.
  static std::vector<Waiter> waiters();
};

}  // namespace w32::ctl
