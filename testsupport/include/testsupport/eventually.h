// Waiting in tests for a state another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `p` until it holds or `guard` of real time has passed; true when it held. The guard is a
// safety net, not a measure: CI machines are busy, so it stays at 10 s or more.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + guard; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

}  // namespace testsupport
