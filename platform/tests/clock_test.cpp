#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/sim/blocking.h"
#include "w32/sim/threadlabel.h"
#include "w32/sync.h"
#include "w32/errors.h"

using namespace std::chrono_literals;
using namespace w32;

namespace {

// Waits, with a generous real guard, until `n` threads block on the platform clock.
void AwaitWaiters(std::size_t n) { ASSERT_TRUE(testsupport::WaitForClockWaiters(n)) << "threads did not block"; }

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Clock::manual();
    ctl::Clock::setPerformanceFrequency(10'000'000);
  }
  void TearDown() override {
    ctl::Clock::setGuard(10000ms);
    ctl::Clock::setPerformanceFrequency(10'000'000);
    ctl::Clock::real();
  }
};

TEST_F(ManualClock, TickCountWrapsAfter2To32Milliseconds) {
  ctl::Clock::manual(std::chrono::milliseconds(0xFFFFFFFFull - 99));
  DWORD before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFF9Cu);
  ctl::Clock::advance(200ms);
  DWORD after = GetTickCount();
  EXPECT_EQ(after, 100u);
  EXPECT_EQ(static_cast<DWORD>(after - before), 200u);  // unsigned subtraction survives the wrap
  EXPECT_EQ(GetTickCount64(), 0x100000000ull + 100);
}

TEST_F(ManualClock, PerformanceCounterAtSeveralFrequencies) {
  struct Case {
    std::int64_t hz;
    std::chrono::nanoseconds at;
    std::int64_t expected;
  };
  const Case cases[] = {
      {10'000'000, 1s, 10'000'000},
      {10'000'000, 1234567ns, 12345},
      {24'000'000, 1s, 24'000'000},
      {24'000'000, 1500ns, 36},
      {3'579'545, 1s, 3'579'545},
      {3'579'545, 1ms, 3579},
      // 100 days at 24 MHz: the product passes 2^64 ns·Hz, so it needs 128-bit arithmetic.
      {24'000'000, std::chrono::hours(24 * 100), 207'360'000'000'000LL},
      {3'579'545, std::chrono::hours(24 * 365), 112'884'531'120'000LL},
      {10'000'000, std::chrono::hours(24 * 365 * 30) + 99ns, 9'460'800'000'000'000LL},
  };
  for (const auto& c : cases) {
    ctl::Clock::manual(c.at);
    ctl::Clock::setPerformanceFrequency(c.hz);
    LARGE_INTEGER f{}, v{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    ASSERT_TRUE(QueryPerformanceCounter(&v));
    EXPECT_EQ(f.QuadPart, c.hz);
    EXPECT_EQ(v.QuadPart, c.expected) << c.hz << " Hz at " << c.at.count() << " ns";
  }
}

TEST(RealClock, DefaultFrequencyIs10MHzAndCounterMoves) {
  ctl::Clock::real();
  LARGE_INTEGER f{}, a{}, b{};
  QueryPerformanceFrequency(&f);
  EXPECT_EQ(f.QuadPart, 10'000'000);
  QueryPerformanceCounter(&a);
  auto until = std::chrono::steady_clock::now() + 5s;
  do {
    QueryPerformanceCounter(&b);
  } while (b.QuadPart == a.QuadPart && std::chrono::steady_clock::now() < until);
  EXPECT_GT(b.QuadPart, a.QuadPart);
}

TEST_F(ManualClock, SystemTimeAndFileTimeDifferByTheEpochGap) {
  auto t = system_clock::time_point(system_clock::duration(17'000'000'000'000'000LL));
  ctl::Clock::setSystemTime(t);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  std::uint64_t v = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_EQ(v, 17'000'000'000'000'000ull + 116'444'736'000'000'000ull);
  ctl::Clock::advance(1500ms);
  EXPECT_EQ(system_clock::now().time_since_epoch().count(), 17'000'000'000'000'000LL + 15'000'000);
  EXPECT_EQ(FromFileTime(ToFileTime(t)), t);
}

TEST_F(ManualClock, SystemTimeBreaksDownAsUtc) {
  // 2024-02-29 23:59:58.250 UTC, a Thursday.
  ctl::Clock::setSystemTime(system_clock::time_point(std::chrono::seconds(1709251198) + 250ms));
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 4);
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wMinute, 59);
  EXPECT_EQ(st.wSecond, 58);
  EXPECT_EQ(st.wMilliseconds, 250);
  SYSTEMTIME local{};
  GetLocalTime(&local);  // manual mode starts in UTC
  EXPECT_EQ(local.wHour, 23);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wMilliseconds, 250);
}

TEST_F(ManualClock, LocalTimeCrossesADaylightChange) {
  // Central European rules: bias -60; summer from the last Sunday of March 02:00, until the last
  // Sunday of October 03:00.
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  tz.DaylightBias = -60;
  ctl::Clock::setTimeZone(tz);
  // 2025-03-30 00:59:59 UTC is 01:59:59 CET; one second later it is 03:00:00 CEST.
  auto before = system_clock::time_point(std::chrono::seconds(1743296399));
  LocalTimeParts a = LocalTime(ToFileTime(before));
  EXPECT_EQ(a.hour, 1);
  EXPECT_EQ(a.minute, 59);
  EXPECT_EQ(a.tm.tm_isdst, 0);
  LocalTimeParts b = LocalTime(ToFileTime(before + 1s));
  EXPECT_EQ(b.hour, 3);
  EXPECT_EQ(b.minute, 0);
  EXPECT_EQ(b.tm.tm_isdst, 1);
  EXPECT_EQ(b.dayOfWeek, 0);
  // 2025-10-26 00:59:59 UTC is 02:59:59 CEST; then 02:00:00 CET.
  auto autumn = system_clock::time_point(std::chrono::seconds(1761440399));
  EXPECT_EQ(LocalTime(ToFileTime(autumn)).hour, 2);
  EXPECT_EQ(LocalTime(ToFileTime(autumn + 1s)).hour, 2);
  EXPECT_EQ(LocalTime(ToFileTime(autumn + 1s)).tm.tm_isdst, 0);
  ctl::Clock::setSystemTime(autumn + 1s);
  TIME_ZONE_INFORMATION got{};
  EXPECT_EQ(GetTimeZoneInformation(&got), TIME_ZONE_ID_STANDARD);
  EXPECT_EQ(got.Bias, -60);
}

TEST_F(ManualClock, AdvanceStepsThroughDeadlinesInOrderWithACondVar) {
  std::mutex m;
  CondVar cv;
  bool flag = false;
  std::vector<std::string> events;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(what + "@" + std::to_string(GetTickCount64()));
  };
  std::thread a([&] {
    sim::SetThreadLabel("sleeper-15s");
    this_thread::sleep_for(15s);
    note("a");
  });
  std::thread b([&] {
    sim::SetThreadLabel("sleeper-5s");
    Sleep(5000);
    note("b");
    {
      std::lock_guard<std::mutex> g(m);
      flag = true;
    }
    cv.notify_one();
  });
  std::thread c([&] {
    sim::SetThreadLabel("condvar-10s");
    std::unique_lock<std::mutex> lk(m);
    bool got = cv.wait_for(lk, 10s, [&] { return flag; });
    events.push_back(std::string(got ? "c-notified" : "c-timeout") + "@" + std::to_string(GetTickCount64()));
  });
  AwaitWaiters(3);
  auto ws = ctl::Clock::waiters();
  ASSERT_EQ(ws.size(), 3u);
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (auto& w : ws) seen.emplace_back(w.thread, std::chrono::duration_cast<std::chrono::seconds>(w.deadline.time_since_epoch()).count());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"condvar-10s", 10}, {"sleeper-15s", 15}, {"sleeper-5s", 5}}));

  ctl::Clock::advance(20s);
  // advance returned only after every woken thread ended or blocked again.
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(events, (std::vector<std::string>{"b@5000", "c-notified@5000", "a@15000"}));
  }
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(ctl::Clock::waiters().empty());
}

TEST_F(ManualClock, ConditionWaitTimesOutOnlyWhenAdvancedPastItsDeadline) {
  std::mutex m;
  CondVar cv;
  std::atomic<int> result{-1};
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    result = cv.wait_until(lk, steady_clock::now() + 3s) == std::cv_status::timeout ? 1 : 0;
  });
  AwaitWaiters(1);
  ctl::Clock::advance(2999ms);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(ctl::Clock::waiters().size(), 1u);
  ctl::Clock::advance(1ms);
  t.join();
  EXPECT_EQ(result.load(), 1);
}

// An advance that reaches a deadline while its waiter is still on the way into the wait times the
// wait out all the same.
TEST_F(ManualClock, AnAdvanceDuringTheStartOfAWaitIsNotMissed) {
  for (int i = 0; i < 300; ++i) {
    std::mutex m;
    CondVar cv;
    std::atomic<bool> done{false};
    const auto due = steady_clock::now() + 1ms;
    std::thread t([&] {
      std::unique_lock<std::mutex> lk(m);
      cv.wait_until(lk, due);
      done = true;
    });
    ctl::Clock::advance(1ms);
    const bool ended = testsupport::Eventually([&] { return done.load(); });
    EXPECT_TRUE(ended) << "round " << i;
    if (!ended) cv.notify_all();
    t.join();
    if (!ended) break;
  }
}

TEST_F(ManualClock, PeriodicTimerTicksOncePerPeriodAndStops) {
  std::atomic<int> ticks{0};
  PeriodicTimer timer(50ms, [&] { ++ticks; }, "periodic-50ms");
  AwaitWaiters(1);
  EXPECT_EQ(ctl::Clock::waiters().at(0).thread, "periodic-50ms");
  ctl::Clock::advance(1s);
  EXPECT_EQ(ticks.load(), 20);
  ctl::Clock::advance(49ms);
  EXPECT_EQ(ticks.load(), 20);
  ctl::Clock::advance(1ms);
  EXPECT_EQ(ticks.load(), 21);
  timer.Stop();
  ctl::Clock::advance(1s);
  EXPECT_EQ(ticks.load(), 21);
}

TEST_F(ManualClock, PeriodicTimerSurvivesAThrowingCallback) {
  std::atomic<int> ticks{0};
  PeriodicTimer timer(1s, [&] {
    if (++ticks == 1) throw std::runtime_error("boom");
  });
  AwaitWaiters(1);
  ctl::Clock::advance(3s);
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(ManualClock, AdvanceNamesAThreadThatDoesNotBlockAgain) {
  ctl::Clock::setGuard(200ms);
  std::mutex held;
  std::unique_lock<std::mutex> hold(held);
  std::thread t([&] {
    sim::SetThreadLabel("stuck-worker-with-a-long-name");
    this_thread::sleep_for(1s);
    std::lock_guard<std::mutex> g(held);  // not a platform wait
  });
  AwaitWaiters(1);
  try {
    ctl::Clock::advance(2s);
    ADD_FAILURE() << "advance did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'stuck-worker-with-a-long-name'"), std::string::npos) << e.what();
  }
  hold.unlock();
  t.join();
}

TEST_F(ManualClock, WaitForSingleObjectTimesOutOnThePlatformClock) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::atomic<DWORD> r{0xDEAD};
  std::thread t([&] { r = WaitForSingleObject(ev, 30'000); });
  AwaitWaiters(1);
  ctl::Clock::advance(29'999ms);
  EXPECT_EQ(r.load(), 0xDEADu);
  ctl::Clock::advance(1ms);
  t.join();
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(ev));
}

}  // namespace

namespace {

TEST(ScaledClock, WaitsLastTheScaledDownRealTime) {
  ctl::Clock::scaled(1000.0);
  auto realStart = std::chrono::steady_clock::now();
  auto start = steady_clock::now();
  Sleep(3000);  // three platform seconds: about 3 ms of real time
  auto platformElapsed = steady_clock::now() - start;
  auto realElapsed = std::chrono::steady_clock::now() - realStart;
  ctl::Clock::real();
  EXPECT_GE(platformElapsed, 3s);
  EXPECT_LT(realElapsed, 3s);  // it did not take the unscaled time
}

}  // namespace

namespace {

TEST(ManualClockOutside, AThreadBlockedOutsideTheClockDoesNotHoldUpAdvance) {
  ctl::Clock::manual();
  ctl::Clock::setGuard(std::chrono::milliseconds(5000));
  std::mutex realLock;
  std::unique_lock<std::mutex> held(realLock);
  std::atomic<bool> through{false};
  std::thread t([&] {
    this_thread::sleep_for(1s);
    sim::BlockedOutsideClock outside;
    std::lock_guard<std::mutex> g(realLock);  // stands for a socket read another party ends
    through = true;
  });
  AwaitWaiters(1);
  ctl::Clock::advance(2s);  // returns although the thread never blocks in a platform wait again
  EXPECT_FALSE(through.load());
  held.unlock();
  t.join();
  EXPECT_TRUE(through.load());
  ctl::Clock::setGuard(std::chrono::milliseconds(10000));
  ctl::Clock::real();
}

}  // namespace
