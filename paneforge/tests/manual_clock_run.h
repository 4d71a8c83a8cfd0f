// Runs a call that waits on the platform clock (retries, back-off) on its own thread, moving the
// manual clock to each deadline it waits for until the call returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "w32/ctl/clock.h"
#include "w32/sim/threadlabel.h"

namespace testsupport {

template <class Fn>
void RunOnManualClock(Fn&& fn) {
  w32::ctl::Clock::manual();
  static std::atomic<int> runs{0};
  const std::string label = "manual clock run " + std::to_string(runs++);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    w32::sim::SetThreadLabel(label);
    fn();
    done = true;
  });
  // The clock moves while the call itself waits on it: a call that is running (a loaded machine
  // may hold it between two waits) would otherwise find the clock already past the deadlines of
  // other threads. A call that waits only through other threads (never on the clock itself) is
  // found out once, after a real second, and from then on the clock follows every waiter.
  bool callWaitsOnClock = true;
  while (!done) {
    // Waits without a time-out (idle worker threads) never end by time: moving the clock to
    // their "deadline" would push it to the end of time.
    auto next = w32::steady_clock::time_point::max();
    bool callWaiting = false;
    for (const auto& w : w32::ctl::Clock::waiters()) {
      next = std::min(next, w.deadline);
      callWaiting = callWaiting || w.thread == label;
    }
    if (next == w32::steady_clock::time_point::max()) {
      std::this_thread::yield();
      continue;
    }
    if (!callWaiting && callWaitsOnClock) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!done && !callWaiting && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        for (const auto& w : w32::ctl::Clock::waiters()) callWaiting = callWaiting || w.thread == label;
      }
      if (done) break;
      if (!callWaiting) callWaitsOnClock = false;
      continue;  // the waiters are read again, with the call's own deadline among them
    }
    w32::ctl::Clock::advanceTo(next);
  }
  worker.join();
  w32::ctl::Clock::real();
}

}  // namespace testsupport
