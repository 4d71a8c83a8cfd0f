// Shared between the clock and its control side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "w32/clock.h"

namespace w32::detail {

enum class ClockMode { Unset, Real, Manual, Scaled };

void SetManual(std::chrono::nanoseconds start);
void SetReal();
void SetScaled(double factor);
void AdvanceTo(steady_clock::time_point t);
void SetPerformanceFrequency(std::int64_t hz);
void SetManualSystemTime(system_clock::time_point t);
void SetTimeZone(const TIME_ZONE_INFORMATION& tzi);
void SetGuard(std::chrono::milliseconds guard);
struct WaiterInfo {
  std::string thread;
  steady_clock::time_point deadline;
};
std::vector<WaiterInfo> Waiters();

}  // namespace w32::detail
