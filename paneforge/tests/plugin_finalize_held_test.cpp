// PFFinalize beside a frame callback that the client holds about as long as PFFinalize waits for
// it (2 s), then returns: whether PFFinalize still waits for it or has let its thread go, the
// session ends clean and the next PFInitialize works. Every capture kind in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client_lock.h"
#include "testsupport/eventually.h"

namespace pf = paneforge;
using namespace clientlock;

namespace {

std::atomic<int> g_holdMs{2000};
std::atomic<int> g_held{0}, g_done{0};

// The first frame of a round is held; the others pass.
void Held(std::int32_t) {
  if (g_held.fetch_add(1) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_holdMs.load()));
  ++g_done;
}

class FinalizeBesideAHeldCallback : public Engine {};

TEST_F(FinalizeBesideAHeldCallback, EndsCleanWhetherItWaitsOrNot) {
  const int rounds = Rounds(50);
  Calls calls;
  int clean = 0;
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    const Kind kind = static_cast<Kind>(r % 3);
    Use(kind);
    g_held = 0;
    g_done = 0;
    // Around the budget: returning just before it runs out, or just after.
    g_holdMs = 1900 + 50 * (r % 5);
    ASSERT_GE(InitializeAndCapture(&Held), 0) << "round " << r;
    ASSERT_TRUE(testsupport::Eventually([] { return g_held.load() > 0; })) << "round " << r;
    calls.Add(Timed([] { PFFinalize(); }));
    EXPECT_FALSE(pf::HasEngine());
    StopPresenting();
    EXPECT_TRUE(testsupport::Eventually([] { return g_done.load() == 1; })) << "round " << r;
    if (!HasFailure()) ++clean;
  }
  std::printf("PFFinalize beside a callback held about 2 s: %d of %d rounds clean\n", clean, rounds);
  calls.Print("PFFinalize beside a held callback", 2.5);
  EXPECT_LT(calls.Longest(), 10.0);
}

}  // namespace
