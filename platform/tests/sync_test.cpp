#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/clock_waiters.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/inject.h"
#include "w32/errors.h"
#include "w32/sim/handles.h"
#include "w32/sync.h"

using namespace std::chrono_literals;
using namespace w32;

namespace {

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ctl::Clock::manual(); }
  void TearDown() override {
    ctl::Inject::clear();
    ctl::Clock::real();
  }
  static void AwaitWaiters(std::size_t n) { ASSERT_TRUE(testsupport::WaitForClockWaiters(n)); }
};

TEST_F(Sync, ManualResetEventReleasesEveryWaiterAndStaysSet) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) ++woke;
    });
  AwaitWaiters(3);
  EXPECT_EQ(ctl::Clock::waiters()[0].deadline, steady_clock::time_point::max());
  ASSERT_TRUE(SetEvent(ev));
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(Sync, AutoResetEventReleasesOneWaiterPerSignal) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woke{0};
  std::thread a([&] { woke += WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0; });
  std::thread b([&] { woke += WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0; });
  AwaitWaiters(2);
  SetEvent(ev);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (woke.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ctl::Clock::advance(5s);  // the other one times out
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // the signal was consumed
  CloseHandle(ev);
}

TEST_F(Sync, WaitForMultipleObjectsAnyAndAll) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);  // b auto-reset
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);   // a not set: nothing consumed
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> r{0xDEAD};
  std::thread t([&] { r = WaitForMultipleObjects(2, both, TRUE, 10'000); });
  AwaitWaiters(1);
  SetEvent(a);
  ctl::Clock::advance(1s);
  EXPECT_EQ(r.load(), 0xDEADu);  // still waiting for b
  SetEvent(b);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  HANDLE bad[2] = {a, reinterpret_cast<HANDLE>(0x77770)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(Sync, MutexIsOwnedRecursivelyByOneThread) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
  std::atomic<DWORD> other{0xDEAD};
  std::thread t([&] {
    other = WaitForSingleObject(m, 0);
    SetLastError(0);
    ReleaseMutex(m);
    other = other.load() == WAIT_TIMEOUT && GetLastError() == ERROR_NOT_OWNER ? 1 : 0;
  });
  t.join();
  EXPECT_EQ(other.load(), 1u);
  ASSERT_TRUE(ReleaseMutex(m));
  std::thread waiter([&] {
    other = WaitForSingleObject(m, 2000);
    if (other.load() == WAIT_OBJECT_0) ReleaseMutex(m);
  });
  AwaitWaiters(1);
  ASSERT_TRUE(ReleaseMutex(m));  // the second release frees it
  waiter.join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST_F(Sync, NamedObjectsAreSharedWithinTheProcess) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Local\\VirelithReady");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"Local\\VirelithReady");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, u"Local\\VirelithReady");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\VirelithReady"), nullptr);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\VirelithReady"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Sync, StaleAndForeignHandles) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(m));  // not an event
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(m);
}

TEST_F(Sync, InjectedFailuresFireByOccurrenceAndAfterADelay) {
  ctl::Inject::arm({"CreateEventW", ERROR_NOT_ENOUGH_MEMORY, {}, ctl::Occurrence::nth(2)});
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(c, nullptr);
  // A delay runs on the platform clock before the outcome.
  ctl::Fault slow{"WaitForSingleObject", ERROR_ACCESS_DENIED, ctl::ArgEquals(1, "0"), ctl::Occurrence::every(), 3s};
  ctl::Inject::arm(slow);
  std::atomic<DWORD> r{0xDEAD};
  std::thread t([&] { r = WaitForSingleObject(a, 0); });
  AwaitWaiters(1);
  EXPECT_EQ(r.load(), 0xDEADu);
  ctl::Clock::advance(3s);
  t.join();
  EXPECT_EQ(r.load(), WAIT_FAILED);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(a, 10), WAIT_OBJECT_0);  // matcher: only time-out 0 fails
  EXPECT_EQ(ctl::Inject::fired("WaitForSingleObject"), 1u);
  ctl::Inject::armJson(R"({"call":"CloseHandle","code":6,"next":1})");
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(a));
  // A raised fault throws from the call, once; the next call runs normally.
  ctl::Inject::armJson(R"({"call":"CloseHandle","raise":true,"next":1})");
  EXPECT_THROW(CloseHandle(c), std::runtime_error);
  EXPECT_EQ(ctl::Inject::fired("CloseHandle"), 2u);
  EXPECT_TRUE(CloseHandle(c));
}

TEST(Handles, ValuesAreMultiplesOfFourAndNeverReused) {
  struct Thing : sim::KernelObject {
    const char* Kind() const override { return "Thing"; }
  };
  HANDLE a = sim::InsertHandle(std::make_shared<Thing>());
  ASSERT_TRUE(sim::RemoveHandle(a));
  HANDLE b = sim::InsertHandle(std::make_shared<Thing>());
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 4, 0u);
  EXPECT_EQ(sim::LookupHandle(a), nullptr);
  EXPECT_NE(sim::LookupHandleAs<Thing>(b), nullptr);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_FAILED);  // not waitable
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_FALSE(sim::RemoveHandle(b));
}

}  // namespace
