#include <gtest/gtest.h>

#include "utils/clock/clock_utils.h"
#include "quorvane/perception.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"

using namespace Ombrivance::Utils;

namespace {

const bool kManualClock = [] {
  w32::ctl::Clock::manual(std::chrono::nanoseconds(12'345'678'901));
  return true;
}();

TEST(Clock, CounterConversionIsExact) {
  struct Case {
    std::int64_t count, frequency, ns;
  } cases[] = {
      {123'456'789, 10'000'000, 12'345'678'900},
      {24'000'000 * 7 + 3, 24'000'000, 7'000'000'000 + 125},          // 3 ticks of 41.66 ns
      {24'000'000LL * 100'000 + 23'999'999, 24'000'000, 100'000'999'999'958},
      {3'000'000 * 5 + 1, 3'000'000, 5'000'000'333},
      {3'000'000LL * 4'000'000 + 2'999'999, 3'000'000, 4'000'000'999'999'666},  // no overflow after 46 days
      {0, 3'579'545, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CounterToNs(c.count, c.frequency), c.ns) << c.count << "@" << c.frequency;
}

TEST(Clock, ReadsThePerformanceCounterAndSystemTime) {
  for (std::int64_t hz : {10'000'000LL, 24'000'000LL, 3'000'000LL}) {
    w32::ctl::Clock::setPerformanceFrequency(hz);
    w32::LARGE_INTEGER count{};
    w32::QueryPerformanceCounter(&count);
    EXPECT_EQ(GetClockNs(kClockMonotonic), CounterToNs(count.QuadPart, hz)) << hz;
    EXPECT_EQ(GetClockNs(kClockBoottime), GetClockNs(kClockMonotonic));
    EXPECT_EQ(get_clock_monotonic_ns(), GetClockNs(kClockMonotonic));
    EXPECT_EQ(get_clock_bootime_ns(), GetClockNs(kClockMonotonic));
  }
  w32::ctl::Clock::setPerformanceFrequency(10'000'000);
  EXPECT_EQ(GetClockNs(kClockMonotonic), 12'345'678'900);

  const std::int64_t ticks = 17'356'896'001'234'567;
  w32::ctl::Clock::setSystemTime(w32::system_clock::time_point(w32::system_clock::duration(ticks)));
  EXPECT_EQ(GetClockNs(kClockSystem), ticks * 100);
  EXPECT_EQ(GetClockNs(3), 0);
  EXPECT_EQ(GetClockNs(-1), 0);

  EXPECT_EQ(get_monotonic_to_bootime_clock_diff(), 0);
  EXPECT_EQ(get_system_to_monotonic_clock_diff(), 12'345'678'900 - ticks * 100);
}

}  // namespace
