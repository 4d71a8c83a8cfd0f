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
    auto waiters = w32::ctl::Clock::waiters();
    if (waiters.empty()) {
      std::this_thread::yield();
      continue;
    }
    auto next = waiters.front().deadline;
    for (const auto& w : waiters) next = std::min(next, w.deadline);
    w32::ctl::Clock::advanceTo(next);
  }
  worker.join();
  w32::ctl::Clock::real();
}

}  // namespace testsupport
