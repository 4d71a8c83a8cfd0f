// Detached work is owned: its threads wait on a cancellable token on the
// platform clock, and teardown cancels and joins them.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "w32/ctl/clock.h"

namespace pf = paneforge;
using namespace std::chrono_literals;

namespace {

class EngineDetached : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
  void TearDown() override { pf::detached::CancelAndJoinAll(); }
};

TEST_F(EngineDetached, ATimerFiresWhenItsTimeHasPassed) {
  std::atomic<int> outcome{-1};
  ASSERT_TRUE(pf::detached::Start("fail-open timer", [&](const pf::StopToken& t) { outcome = t.SleepFor(15s); }));
  // Wait until the timer thread is blocked on the platform clock, then let 15 s pass.
  ASSERT_TRUE(testsupport::WaitForClockWaiters());
  ASSERT_EQ(w32::ctl::Clock::waiters().size(), 1u);
  EXPECT_EQ(w32::ctl::Clock::waiters()[0].thread, "fail-open timer");
  w32::ctl::Clock::advance(15s);
  pf::detached::CancelAndJoinAll();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(pf::detached::Running(), 0u);
}

TEST_F(EngineDetached, TeardownCancelsAWaitingTimerAndJoinsIt) {
  std::atomic<int> outcome{-1};
  ASSERT_TRUE(pf::detached::Start("fail-open timer", [&](const pf::StopToken& t) { outcome = t.SleepFor(15s); }));
  pf::detached::CancelAndJoinAll();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(pf::detached::Running(), 0u);
}

TEST_F(EngineDetached, AThrowingWorkerIsLoggedAndTheNextOneRuns) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(pf::detached::Start("DPI worker", [](const pf::StopToken&) { throw std::runtime_error("bad dpi"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pf::detached::Start("focus", [&](const pf::StopToken&) { ran = true; }));
  pf::detached::CancelAndJoinAll();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(logs.containsSubstring("[error] [DPI worker] caught an exception: bad dpi")) << logs.dump();
}

TEST_F(EngineDetached, AStragglerIsLoggedAndLeftToEnd) {
  testsupport::LogCapture logs;
  std::atomic<bool> release{false};
  ASSERT_TRUE(pf::detached::Start("stuck", [&](const pf::StopToken&) {
    while (!release.load()) std::this_thread::yield();
  }));
  // The join's guard runs on the platform clock: the joiner waits, the test lets 3 s pass.
  std::thread joiner([] { pf::detached::CancelAndJoinAll(); });
  // No early return while the joiner and the straggler run.
  EXPECT_TRUE(testsupport::WaitForClockWaiters());
  EXPECT_EQ(w32::ctl::Clock::waiters().size(), 1u);
  w32::ctl::Clock::advance(3s);
  joiner.join();
  EXPECT_TRUE(logs.containsSubstring("[warning] [DetachedWork] stuck did not end within 3000 ms")) << logs.dump();
  release = true;
  pf::detached::CancelAndJoinAll();
  EXPECT_EQ(pf::detached::Running(), 0u);
}

}  // namespace
