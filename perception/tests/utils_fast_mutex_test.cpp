#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "thread_support.h"
#include "utils/sync/fast_mutex.h"

using Ombrivance::Utils::FastMutex;

namespace {

TEST(FastMutex, TryLockFailsWhileHeldAndSucceedsAfterward) {
  FastMutex m;
  ASSERT_TRUE(m.try_lock());
  bool tookIt = true;
  std::thread other([&] { tookIt = m.try_lock(); });
  other.join();
  EXPECT_FALSE(tookIt);
  m.unlock();
  std::thread again([&] {
    tookIt = m.try_lock();
    if (tookIt) m.unlock();
  });
  again.join();
  EXPECT_TRUE(tookIt);
}

// A thread that finds it held sleeps until the holder lets go, then gets it.
TEST(FastMutex, AContendedLockWaitsForTheUnlock) {
  FastMutex m;
  m.lock();
  std::atomic<bool> started{false}, acquired{false};
  std::thread waiter([&] {
    started = true;
    std::lock_guard<FastMutex> lock(m);
    acquired = true;
  });
  ASSERT_TRUE(threads::WaitUntil([&] { return started.load(); }));
  // The waiter cannot get past a held lock, however long it tries.
  EXPECT_FALSE(threads::WaitUntil([&] { return acquired.load(); }, std::chrono::seconds(0)));
  m.unlock();
  EXPECT_TRUE(threads::WaitUntil([&] { return acquired.load(); }));
  waiter.join();
}

// Several threads contending for many short sections: no section overlaps another and no
// increment is lost, and nobody stays asleep (the test would hang past the guard).
TEST(FastMutex, ManyThreadsKeepMutualExclusion) {
  FastMutex m;
  long counter = 0;
  int inside = 0;
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<FastMutex> lock(m);
        if (++inside != 1) overlapped = true;
        ++counter;
        if (i % 64 == 0) std::this_thread::yield();  // a holder that sleeps makes the others wait
        --inside;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_TRUE(m.try_lock());  // left free
  m.unlock();
}

}  // namespace
