// The one owned thread every deliverable starts: a stop ends its body's sleep at once, whoever
// lets it go joins it, and a thread that lets go of itself finishes alone. On the manual clock, so
// no sleep ends by time.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/ctl/clock.h"

namespace pf = paneforge;
using namespace std::chrono_literals;

namespace {

class StoppableThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
};

// -1 while the body sleeps, then what its sleep returned (1: the time passed, 0: a stop came).
pf::StoppableThread Sleeper(std::atomic<int>& outcome) {
  return pf::StoppableThread([&outcome](const pf::StopToken& token) { outcome = token.SleepFor(1h); });
}

TEST_F(StoppableThreadTest, EveryWayOfLettingASleepingThreadGoStopsItsSleepAndJoinsIt) {
  struct Case {
    const char* name;
    void (*letGo)(std::unique_ptr<pf::StoppableThread>& thread);
  };
  const Case cases[] = {
      {"Clear", [](std::unique_ptr<pf::StoppableThread>& t) { t->Clear(); }},
      {"assigning another thread", [](std::unique_ptr<pf::StoppableThread>& t) { *t = pf::StoppableThread([] {}); }},
      {"destruction", [](std::unique_ptr<pf::StoppableThread>& t) { t.reset(); }},
  };
  for (const Case& c : cases) {
    std::atomic<int> outcome{-1};
    auto thread = std::make_unique<pf::StoppableThread>(Sleeper(outcome));
    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters()) << c.name;
    c.letGo(thread);
    // Joined before the call returned: the body has already seen the stop.
    EXPECT_EQ(outcome.load(), 0) << c.name;
    EXPECT_EQ(testsupport::TimedClockWaiters(), 0u) << c.name;
    thread.reset();
  }
}

TEST_F(StoppableThreadTest, ABodyWithoutATokenRunsAndItsEndIsSeenWithoutJoining) {
  std::atomic<bool> ran{false};
  pf::StoppableThread thread([&ran] { ran = true; });
  EXPECT_TRUE(thread.Running());
  EXPECT_TRUE(testsupport::Eventually([&] { return thread.Finished(); }));
  EXPECT_TRUE(ran.load());
  // Ended but not yet joined, until the owner joins it.
  EXPECT_TRUE(thread.Running());
  thread.Join();
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(pf::StoppableThread().Finished());
}

TEST_F(StoppableThreadTest, AThreadThatLetsGoOfItselfFinishesAlone) {
  auto owner = std::make_shared<std::optional<pf::StoppableThread>>();
  std::atomic<bool> owned{false};
  std::atomic<bool> done{false};
  std::atomic<bool> wasCurrent{false};
  *owner = pf::StoppableThread([owner, &owned, &done, &wasCurrent] {
    while (!owned.load()) std::this_thread::yield();
    wasCurrent = (*owner)->IsCurrentThread();
    owner->reset();  // joins nothing: the thread cannot join itself
    done = true;
  });
  owned = true;
  EXPECT_TRUE(testsupport::Eventually([&] { return done.load(); }));
  EXPECT_TRUE(wasCurrent.load());
}

}  // namespace
