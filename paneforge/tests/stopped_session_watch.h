// Many rounds of a client stopping a capture session while other threads call back: the watch
// counts a callback naming a session that starts after its stop has returned. One already running
// when the stop returns may go on (the stop does not wait for it): it read the round before.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "testsupport/eventually.h"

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
      if (round <= stoppedUpTo.load()) ++late;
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

  // After the rounds, and after the other sessions' stops.
  void ExpectNoLateCallback() const {
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(stoppedUpTo.load(), rounds_);
  }

  std::atomic<int> stoppedUpTo{0}, lastSeen{0}, late{0}, otherCalls{0};

 private:
  int rounds_ = 0;
};

}  // namespace testsupport
