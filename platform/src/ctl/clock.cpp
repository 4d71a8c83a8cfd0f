#include "w32/ctl/clock.h"

#include "../internal/clock_internal.h"

namespace w32::ctl {

void Clock::manual(std::chrono::nanoseconds start) { detail::SetManual(start); }
void Clock::real() { detail::SetReal(); }
void Clock::scaled(double factor) { detail::SetScaled(factor); }
void Clock::advance(std::chrono::nanoseconds d) { detail::AdvanceTo(steady_clock::now() + d); }
void Clock::advanceTo(steady_clock::time_point t) { detail::AdvanceTo(t); }
void Clock::setPerformanceFrequency(std::int64_t hz) { detail::SetPerformanceFrequency(hz); }
void Clock::setSystemTime(system_clock::time_point t) { detail::SetManualSystemTime(t); }
void Clock::setTimeZone(const TIME_ZONE_INFORMATION& tzi) { detail::SetTimeZone(tzi); }
void Clock::setGuard(std::chrono::milliseconds realGuard) { detail::SetGuard(realGuard); }

std::vector<Clock::Waiter> Clock::waiters() {
  std::vector<Waiter> out;
  for (auto& w : detail::Waiters()) out.push_back({w.thread, w.deadline});
  return out;
}

}  // namespace w32::ctl
