// Waiting for the monitors to settle after the virtual monitor's teardown, on the manual clock:
// 250 ms polls until the virtual monitor is gone and two snapshots agree, at most 4,000 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

namespace cd = w32::ctl::display;
using namespace std::chrono_literals;

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    cd::SeedLaptop();
    cd::SeedVirtualMonitor({.active = true});
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    w32::ctl::Clock::real();
    cd::Reset();
  }
  // Runs the wait on the manual clock; `at` runs once, before the clock reaches that time.
  void Wait(std::optional<std::chrono::milliseconds> removeVdAt) {
    w32::ctl::Clock::manual();
    const auto start = w32::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread worker([&] {
      WaitForMonitorTopologyToSettle();
      done = true;
    });
    bool removed = false;
    while (!done) {
      auto waiters = w32::ctl::Clock::waiters();
      if (waiters.empty()) {
        std::this_thread::yield();
        continue;
      }
      auto next = waiters.front().deadline;
      for (const auto& w : waiters) next = std::min(next, w.deadline);
      if (removeVdAt && !removed && next - start >= *removeVdAt) {
        cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
        removed = true;
      }
      w32::ctl::Clock::advanceTo(next);
    }
    worker.join();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(w32::steady_clock::now() - start);
  }
  testsupport::ScopedSimRoot root;
  std::chrono::milliseconds elapsed{0};
};

TEST_F(Topology, SettlesOneStablePollAfterTheVirtualMonitorHasGone) {
  testsupport::LogCapture logs;
  Wait(500ms);
  EXPECT_TRUE(logs.containsInOrder({"[] [info] [topology] initial: 2 monitor(s)",
                                    "[] [info] [topology] not settled (vdGone=false, stable=true), waited 250ms",
                                    "[] [info] [topology] not settled (vdGone=true, stable=false), waited 500ms",
                                    "[] [info] [topology] settled after 750ms", "[] [info] [topology] settled: 1 monitor(s)"}))
      << logs.dump();
  EXPECT_EQ(elapsed, 950ms);  // and 200 ms more before the restore
  EXPECT_EQ(logs.countSubstring("isVD=true"), 1u);  // only in the initial snapshot
  EXPECT_TRUE(logs.containsSubstring("rect=RECT[left: 0, top: 0, right: 1920, bottom: 1200] isVD=false"));
}

TEST_F(Topology, ATopologyThatNeverSettlesGivesUpAfterSixteenPolls) {
  testsupport::LogCapture logs;
  Wait(std::nullopt);
  EXPECT_EQ(logs.countSubstring("[topology] not settled (vdGone=false, stable=true)"), 16u);
  EXPECT_TRUE(logs.contains(
      "[] [warning] [topology] did NOT settle within 4000ms — restoring anyway (windows may be misplaced)"));
  EXPECT_TRUE(logs.contains("[] [info] [topology] timeout: 2 monitor(s)"));
  EXPECT_EQ(elapsed, 4000ms);
}

TEST(TopologySnapshots, EqualityIgnoresOrderButNotRectanglesOrCount) {
  paneforge::MonitorInfo a, b;
  a.deviceID = "MONITOR\\BOE0900";
  a.monitorRect = {0, 0, 1920, 1200};
  b.deviceID = "MONITOR\\LNX0000";
  b.monitorRect = {1920, 0, 4800, 1800};
  b.isVirelithVD = true;
  EXPECT_TRUE(TopologyEquals({a, b}, {b, a}));
  EXPECT_FALSE(TopologyEquals({a, b}, {a}));
  paneforge::MonitorInfo moved = b;
  moved.monitorRect.left = 1921;
  EXPECT_FALSE(TopologyEquals({a, b}, {a, moved}));
  EXPECT_TRUE(TopologyHasVirtualDisplay({a, b}));
  EXPECT_FALSE(TopologyHasVirtualDisplay({a}));
}

}  // namespace
}  // namespace zelmor::testing
