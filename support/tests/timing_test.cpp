// Timers, retries and the periodic worker, on the platform clock in manual mode.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "virelith/support/periodic_thread.h"
#include "virelith/support/timing.h"
#include "w32/ctl/clock.h"
#include "w32/errors.h"
#include "w32/thread.h"

namespace {

using namespace std::chrono_literals;
using w32::ctl::Clock;

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { Clock::manual(1h); }
  void TearDown() override { Clock::real(); }

  // Real-time guard only: the condition ends the wait.
  static bool WaitForWaiters(std::size_t n) { return testsupport::WaitForClockWaiters(n); }
};

TEST_F(ManualClock, ScopedTimerReportsWholeMicroseconds) {
  std::chrono::microseconds got{-1};
  w32::steady_clock::time_point start{};
  const auto before = w32::steady_clock::now();
  {
    paneforge::ScopedTimer timer([&](std::chrono::microseconds us, w32::steady_clock::time_point s) {
      got = us;
      start = s;
    });
    Clock::advance(1500us + 999ns);
  }
  EXPECT_EQ(got, 1500us);
  EXPECT_EQ(start, before);
  // An empty callback is ignored rather than taking the process down.
  { paneforge::ScopedTimer empty(nullptr); }
}

TEST_F(ManualClock, RetryThreeTimesSleepsBetweenAttempts) {
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = paneforge::RetryThreeTimes([&] {
      ++calls;
      return false;
    });
    done = true;
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitForWaiters(1));
    EXPECT_EQ(calls.load(), i);
    EXPECT_EQ(Clock::waiters().front().deadline - w32::steady_clock::now(), 100ms);
    Clock::advance(100ms);
  }
  t.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(calls.load(), 3);

  int attempts = 0;
  std::thread u([&] { result = paneforge::RetryThreeTimes([&] { return ++attempts == 2; }); });
  ASSERT_TRUE(WaitForWaiters(1));
  Clock::advance(100ms);
  u.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(attempts, 2);
}

TEST_F(ManualClock, ThreadSleeperSleepsTheRestInWholeMilliseconds) {
  std::thread t([] {
    paneforge::ScopedThreadSleeper sleeper(50ms);
  });
  // The body took no time: the whole period is slept.
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_EQ(Clock::waiters().front().deadline - w32::steady_clock::now(), 50ms);
  Clock::advance(50ms);
  t.join();
}

TEST_F(ManualClock, PeriodicThreadRunsOncePerPeriod) {
  std::mutex m;
  std::condition_variable cv;
  int passes = 0, starts = 0, stops = 0;
  std::u16string name;
  paneforge::PeriodicThread worker(u"Paneforge - Window Handle List Thread");
  worker.SetStartHook([&] {
    std::lock_guard<std::mutex> lk(m);
    ++starts;
  });
  worker.SetStopHook([&] {
    std::lock_guard<std::mutex> lk(m);
    ++stops;
  });
  worker.Start(
      [&] {
        w32::LPWSTR desc = nullptr;
        w32::GetThreadDescription(w32::GetCurrentThread(), &desc);
        std::lock_guard<std::mutex> lk(m);
        if (desc) name = desc;
        w32::LocalFree(desc);
        ++passes;
        cv.notify_all();
      },
      50'000);
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return passes == 1; }));
  }
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_TRUE(worker.IsRunning());
  worker.Start([] {}, 1);  // already running: no effect
  Clock::advance(49ms);
  EXPECT_EQ(passes, 1);
  Clock::advance(1ms);
  EXPECT_EQ(passes, 2);
  Clock::advance(100ms);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(name, u"Paneforge - Window Handle List Thread");

  std::thread stopper([&] { worker.Stop(); });
  while (worker.IsRunning()) std::this_thread::yield();
  Clock::advance(50ms);  // the worker wakes, sees the flag and leaves
  stopper.join();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(passes, 4);

  // Started again after a stop.
  worker.Start(
      [&] {
        std::lock_guard<std::mutex> lk(m);
        ++passes;
        cv.notify_all();
      },
      50'000);
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return passes == 5; }));
  }
  ASSERT_TRUE(WaitForWaiters(1));
  std::thread stopper2([&] { worker.Stop(); });
  while (worker.IsRunning()) std::this_thread::yield();
  Clock::advance(50ms);
  stopper2.join();
  EXPECT_EQ(starts, 2);
}

// The rest of a period is slept in whole milliseconds, rounded up: the 200 us icon thread makes at
// most 1,000 passes a second.
TEST_F(ManualClock, PeriodicThreadSleepsTheRestInWholeMillisecondsRoundedUp) {
  for (auto [periodUs, slept] : {std::pair{200, 1ms}, std::pair{1'500, 2ms}, std::pair{50'000, 50ms}}) {
    std::atomic<int> passes{0};
    paneforge::PeriodicThread worker(u"");
    worker.Start([&] { ++passes; }, periodUs);
    ASSERT_TRUE(WaitForWaiters(1)) << periodUs;
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(Clock::waiters().front().deadline - w32::steady_clock::now(), slept) << periodUs;
    std::thread stopper([&] { worker.Stop(); });
    while (worker.IsRunning()) std::this_thread::yield();
    Clock::advance(slept);
    stopper.join();
  }
}

TEST_F(ManualClock, PeriodicThreadSurvivesAThrowingBody) {
  testsupport::LogCapture logs;
  std::atomic<int> passes{0};
  paneforge::PeriodicThread worker(u"");
  worker.Start(
      [&] {
        ++passes;
        throw std::runtime_error("boom");
      },
      10'000);
  ASSERT_TRUE(WaitForWaiters(1));
  Clock::advance(10ms);
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(logs.countSubstring("[error] PeriodicThread body failed: boom"), 2u);
  std::thread stopper([&] { worker.Stop(); });
  while (worker.IsRunning()) std::this_thread::yield();
  Clock::advance(10ms);
  stopper.join();
}

TEST_F(ManualClock, FormatTimestampIsLocalTimeWithMilliseconds) {
  // 2024-05-01 13:07:09.042 UTC; manual mode starts in UTC.
  const w32::system_clock::time_point t{w32::system_clock::duration(17145688290420000LL + 5)};
  EXPECT_EQ(paneforge::FormatTimestamp(t), "2024-05-01 13:07:09.042");
  const w32::system_clock::time_point zero{};
  EXPECT_EQ(paneforge::FormatTimestamp(zero), "1970-01-01 00:00:00.000");
}

}  // namespace
