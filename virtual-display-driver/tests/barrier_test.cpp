// The monitors' frame barrier on the manual platform clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "Driver.h"
#include "testsupport/clock_waiters.h"
#include "w32/ctl/clock.h"

using namespace std::chrono_literals;

namespace {

class BarrierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
  static void TearDownTestSuite() { w32::ctl::Clock::real(); }

  // Waits (real guard) until `n` threads block in a platform wait.
  static bool WaitForWaiters(std::size_t n) { return testsupport::WaitForClockWaiters(n); }

  // One arrival on its own thread that times out after 13 ms of platform time.
  static bool TimedOutArrival(vdd::MonitorFrameBarrier& b) {
    std::optional<bool> result;
    std::thread t([&] { result = b.ArriveAndWaitFor(13); });
    EXPECT_TRUE(WaitForWaiters(1));
    w32::ctl::Clock::advance(13ms);
    t.join();
    return result.value_or(true);
  }
};

TEST_F(BarrierTest, ChangingTheExpectedCountDropsStaleArrivals) {
  vdd::MonitorFrameBarrier b;
  b.SetExpectedCount(3);
  EXPECT_FALSE(TimedOutArrival(b));
  EXPECT_FALSE(TimedOutArrival(b));
  // Two stale arrivals must not count towards a fresh set of three.
  b.SetExpectedCount(3);
  EXPECT_FALSE(TimedOutArrival(b));
  b.SetExpectedCount(1);
  EXPECT_TRUE(b.ArriveAndWaitFor(13));
  EXPECT_TRUE(b.ArriveAndWaitFor(13));
}

TEST_F(BarrierTest, LastArrivalReleasesTheWaitersAtOnce) {
  vdd::MonitorFrameBarrier b;
  b.SetExpectedCount(2);
  std::optional<bool> first;
  std::thread t([&] { first = b.ArriveAndWaitFor(13); });
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_TRUE(b.ArriveAndWaitFor(13));
  t.join();
  EXPECT_EQ(first, true);
}

TEST_F(BarrierTest, ASingleMonitorNeverWaits) {
  vdd::MonitorFrameBarrier b;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.ArriveAndWaitFor(13));
  b.SetExpectedCount(0);  // no enable yet: behaves as one
  EXPECT_TRUE(b.ArriveAndWaitFor(13));
}

TEST_F(BarrierTest, SetExpectedCountReleasesThreadsWaitingOnTheOldSet) {
  vdd::MonitorFrameBarrier b;
  b.SetExpectedCount(4);
  std::optional<bool> r;
  std::thread t([&] { r = b.ArriveAndWaitFor(13); });
  ASSERT_TRUE(WaitForWaiters(1));
  b.SetExpectedCount(2);
  t.join();
  EXPECT_EQ(r, true);
}

}  // namespace
