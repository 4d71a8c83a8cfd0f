// Runs a call that waits on the platform clock (retries, back-off) on its own thread, moving the
// manual clock to each deadline it waits for until the call returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "w32/ctl/clock.h"

namespace testsupport {

template <class Fn>
void RunOnManualClock(Fn&& fn) {
  w32::ctl::Clock::manual();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  while (!done) {
    // Waits without a time-out (idle worker threads) never end by time: moving the clock to
    // their "deadline" would push it to the end of time.
    auto next = w32::steady_clock::time_point::max();
    for (const auto& w : w32::ctl::Clock::waiters()) next = std::min(next, w.deadline);
    if (next == w32::steady_clock::time_point::max()) {
      std::this_thread::yield();
      continue;
    }
    w32::ctl::Clock::advanceTo(next);
  }
  worker.join();
  w32::ctl::Clock::real();
}

}  // namespace testsupport
