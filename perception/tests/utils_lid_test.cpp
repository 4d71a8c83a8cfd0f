// The lid wait on the platform clock: the answer may come late or never.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "utils/system_utils/system_utils.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/power.h"

using namespace std::chrono_literals;

namespace {

const bool kManualClock = (w32::ctl::Clock::manual(), true);

class LidWait : public ::testing::Test {
 protected:
  void SetUp() override { w32::ctl::power::Reset(); }
  void TearDown() override { w32::ctl::power::Reset(); }

  // Runs IsLidOpen on its own thread while the clock is moved on by `advance`.
  bool RunWith(std::uint32_t timeoutMs, std::chrono::nanoseconds advance) {
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = Ombrivance::Utils::IsLidOpen(timeoutMs) ? 1 : 0; });
    // Move the clock only while someone waits on it; a generous real guard ends a broken wait.
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (result.load() < 0 && std::chrono::steady_clock::now() < guard) {
      if (!w32::ctl::Clock::waiters().empty()) {
        w32::ctl::Clock::advance(advance / 10);
      } else {
        std::this_thread::yield();
      }
    }
    waiter.join();
    return result.load() == 1;
  }
  testsupport::ScopedSimRoot root;
};

}  // namespace

TEST_F(LidWait, NoAnswerEndsAtTheTimeOut) {
  ASSERT_TRUE(kManualClock);
  w32::ctl::power::SetAnswerRegistrations(false);
  const auto start = w32::steady_clock::now();
  EXPECT_FALSE(RunWith(500, 600ms));
  const auto waited = w32::steady_clock::now() - start;
  EXPECT_GE(waited, 500ms);
  EXPECT_EQ(w32::ctl::power::ActiveRegistrations(), 0u);
}

TEST_F(LidWait, LateAnswerWithinTheTimeOutCounts) {
  w32::ctl::power::SetAnswerDelay(100ms);
  EXPECT_TRUE(RunWith(500, 200ms));
  w32::ctl::power::SetLidOpen(false);
  EXPECT_FALSE(RunWith(500, 200ms));
}
