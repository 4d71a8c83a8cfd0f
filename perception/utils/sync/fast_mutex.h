// A mutex for hot paths.
#pragma once

#include <atomic>

namespace Ombrivance::Utils {

// A blocking mutex for short critical sections on hot paths: taking and releasing it free is one
// atomic instruction each, inline; a contended lock sleeps on the word instead of spinning.
// Usable with std::lock_guard and std::unique_lock; not recursive.
class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockContended();
    }
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;  // locked, and a thread may be asleep on it

  void LockContended() {
    // Whoever takes it from here on marks it contended, so its unlock wakes the next sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

}  // namespace Ombrivance::Utils
