// The gate every capture session raises its client callbacks through: nothing passes a closed
// gate, a close waits for a callback running on another thread, and closes made from inside
// callbacks never wait on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "capture/callback_gate.h"
#include "testsupport/eventually.h"

namespace pf = paneforge;

namespace {

TEST(CallbackGate, AClosedGateLetsNothingThroughAndItsKeyStaysClosed) {
  int calls = 0;
  std::uint64_t key = 0;
  {
    pf::CallbackGate gate;
    key = gate.Key();
    EXPECT_TRUE(gate.Raise([&] { ++calls; }));
    // A callback may raise another through the same gate on its thread.
    EXPECT_TRUE(gate.Raise([&] { EXPECT_TRUE(pf::CallbackGate::RaiseFor(key, [&] { ++calls; })); }));
    gate.Close();
    EXPECT_FALSE(gate.Raise([&] { ++calls; }));
    gate.Close();  // a second close does nothing more
  }
  // A thread that outlives the session asks by key: the key is never handed out again.
  pf::CallbackGate next;
  EXPECT_NE(next.Key(), key);
  EXPECT_FALSE(pf::CallbackGate::RaiseFor(key, [&] { ++calls; }));
  EXPECT_EQ(calls, 2);
}

// A close from outside any callback returns only once the callback running on another thread has
// returned; one made inside the gate's own callback returns at once.
TEST(CallbackGate, ACloseWaitsForACallbackOnAnotherThreadButNotForItsOwn) {
  pf::CallbackGate gate;
  std::atomic<bool> entered{false}, closing{false}, finished{false};
  std::thread raiser([&] {
    gate.Raise([&] {
      entered = true;
      EXPECT_TRUE(testsupport::Eventually([&] { return closing.load(); }));
      // Still inside while the close has begun: a close that did not wait would see it unfinished.
      for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load(); }));
  closing = true;
  gate.Close();
  EXPECT_TRUE(finished.load());
  raiser.join();

  pf::CallbackGate own;
  bool closedInside = false;
  EXPECT_TRUE(own.Raise([&] {
    own.Close();
    closedInside = true;
  }));
  EXPECT_TRUE(closedInside);
  EXPECT_FALSE(own.Raise([] {}));
}

// Two callbacks on two threads, both running, each close a gate: their own one, or each other's.
// Waiting for the other callback would wait for a thread that waits in turn.
TEST(CallbackGate, CallbacksOnTwoThreadsMayCloseEachOthersGates) {
  for (bool crosswise : {false, true}) {
    SCOPED_TRACE(crosswise ? "crosswise" : "own");
    auto a = std::make_unique<pf::CallbackGate>();
    auto b = crosswise ? std::make_unique<pf::CallbackGate>() : nullptr;
    pf::CallbackGate& second = crosswise ? *b : *a;
    std::atomic<int> inside{0}, returned{0};
    auto closeOnceBothRun = [&](pf::CallbackGate& victim) {
      ++inside;
      EXPECT_TRUE(testsupport::Eventually([&] { return inside.load() == 2; }));
      victim.Close();
      ++returned;
    };
    std::thread first([&] { a->Raise([&] { closeOnceBothRun(second); }); });
    std::thread other([&] { second.Raise([&] { closeOnceBothRun(*a); }); });
    first.join();
    other.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_FALSE(a->Raise([] {}));
    EXPECT_FALSE(second.Raise([] {}));
  }
}

}  // namespace
