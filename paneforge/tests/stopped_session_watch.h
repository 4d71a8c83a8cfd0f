// Many rounds of a client stopping a capture session while other threads call back: the watch
// counts a callback naming a session that starts after its stop has returned. The stop waits for
// no callback, so the one a thread was already handed when the stop returned may still reach the
// client's code afterwards; a thread raises one callback at a time, so a second on the same thread
// was handed over after the stop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/eventually.h"
#include "virelith/support/client_code.h"

namespace testsupport {

class StoppedSessionWatch {
 public:
  // Round r's session has the id kFirstStopped + r; ids up to kFirstStopped belong to the sessions
  // that run throughout.
  static constexpr std::int32_t kFirstStopped = 1000;

  // What each callback does with the session id it names, first of all.
  void Seen(std::int32_t id) {
    if (id > kFirstStopped) {
      const int round = id - kFirstStopped;
      if (round <= stoppedUpTo.load()) {
        std::lock_guard lk(afterStopMutex_);
        const auto key = std::make_pair(round, std::this_thread::get_id());
        if (std::find(afterStop_.begin(), afterStop_.end(), key) == afterStop_.end()) {
          afterStop_.push_back(key);
          ++inFlight;
        } else {
          ++late;
        }
      }
      lastSeen = round;
    } else {
      ++otherCalls;
    }
    std::this_thread::yield();  // a client that takes its time
  }

  // Each round `start(id, round)` makes and starts a session with that id; once a callback has
  // named it, it is stopped.
  template <class Start>
  void RunRounds(int rounds, Start&& start) {
    rounds_ = rounds;
    for (int round = 1; round <= rounds && !::testing::Test::HasFailure(); ++round) {
      auto s = start(kFirstStopped + round, round);
      EXPECT_TRUE(Eventually([&] { return lastSeen.load() == round; })) << "round " << round;
      s->Finalize();
      stoppedUpTo = round;
    }
  }

  // After the rounds, and after the other sessions' stops. A thread let go inside a callback
  // reads the watch until it has ended: the watch outlives them all.
  void ExpectNoLateCallback() const {
    EXPECT_TRUE(Eventually([] { return paneforge::client_code::LetGoRunning() == 0; }));
    std::printf("%d stops: %d callbacks started after their stop returned, %d handed over before it\n",
                stoppedUpTo.load(), late.load(), inFlight.load());
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(stoppedUpTo.load(), rounds_);
  }

  std::atomic<int> stoppedUpTo{0}, lastSeen{0}, late{0}, otherCalls{0};
  // Callbacks that reached the client's code after their session's stop had returned, each the one
  // its thread had been handed before (allowed).
  std::atomic<int> inFlight{0};

 private:
  int rounds_ = 0;
  std::mutex afterStopMutex_;
  std::vector<std::pair<int, std::thread::id>> afterStop_;
};

}  // namespace testsupport
