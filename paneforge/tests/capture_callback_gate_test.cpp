// The gate every capture session raises its client callbacks through: nothing starts through a
// closed gate, and a close never waits for a callback, whether it runs on another thread (which
// may be waiting for the closing thread) or is the very callback that closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/callback_gate.h"
#include "kernel/callback_slot.h"
#include "testsupport/eventually.h"

namespace pf = paneforge;

namespace {

TEST(CallbackGate, AClosedGateLetsNothingThroughAndItsKeyStaysClosed) {
  int calls = 0;
  pf::CallbackSlot<void(int)> slot{"test"};
  slot.Set([&](int n) { calls += n; });
  std::uint64_t key = 0;
  {
    pf::CallbackGate gate;
    key = gate.Key();
    EXPECT_TRUE(gate.IsOpen());
    EXPECT_TRUE(gate.Raise(slot, 1));
    // A callback may raise another through the same gate on its thread.
    pf::CallbackSlot<void()> outer{"outer"};
    outer.Set([&] { EXPECT_TRUE(pf::CallbackGate::RaiseFor(key, slot, 1)); });
    EXPECT_TRUE(gate.Raise(outer));
    gate.Close();
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_FALSE(gate.Raise(slot, 1));
    gate.Close();  // a second close does nothing more
  }
  // A thread that outlives the session asks by key: the key is never handed out again.
  pf::CallbackGate next;
  EXPECT_NE(next.Key(), key);
  EXPECT_FALSE(pf::CallbackGate::RaiseFor(key, slot, 1));
  // An empty slot raises nothing through an open gate.
  pf::CallbackSlot<void(int)> empty{"empty"};
  EXPECT_FALSE(next.Raise(empty, 1));
  EXPECT_EQ(calls, 2);
}

// The client's thread holds its own lock across the close, and the callback running on another
// thread waits for that lock: the close returns at once, no further callback starts, and the
// running one ends once the client lets go of its lock.
TEST(CallbackGate, ACloseReturnsAtOnceWhileACallbackWaitsForTheClosingThread) {
  auto gate = std::make_unique<pf::CallbackGate>();
  std::mutex clientLock;
  std::atomic<int> entered{0}, finished{0};
  pf::CallbackSlot<void()> slot{"test"};
  slot.Set([&] {
    ++entered;
    std::lock_guard lk(clientLock);
    ++finished;
  });
  std::unique_lock held(clientLock);
  std::thread raiser([&, key = gate->Key()] {
    // Raised by key, as a thread that outlives the session does.
    while (pf::CallbackGate::RaiseFor(key, slot)) {
    }
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  gate->Close();
  gate.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(finished.load(), 0);
  held.unlock();
  raiser.join();
  // The one running finished; none started after the close.
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(finished.load(), 1);
}

// Two callbacks on two threads, both running, each close a gate: their own one, or each other's.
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
    pf::CallbackSlot<void()> first{"first"}, other{"other"};
    first.Set([&] { closeOnceBothRun(second); });
    other.Set([&] { closeOnceBothRun(*a); });
    std::thread one([&] { a->Raise(first); });
    std::thread two([&] { second.Raise(other); });
    one.join();
    two.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_FALSE(a->Raise(first));
    EXPECT_FALSE(second.Raise(other));
  }
}

}  // namespace
