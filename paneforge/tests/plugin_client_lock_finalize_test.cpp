// A client finalises the engine while holding its own lock, and the frame-captured callback on
// the capture thread (the frame pool's, the GDI thread or the virtual monitor's ticker) waits for
// that lock: PFFinalize waits at most 2 s for it, names it in an error and returns; the callback
// ends once the client lets go, touching nothing that was freed, and the next PFInitialize works,
// its capture delivering while the earlier callback still waits.
#include <gtest/gtest.h>

#include "client_lock.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace pf = paneforge;
using namespace clientlock;

namespace {

class FinalizeWithTheClientsLock : public Engine {};

TEST_F(FinalizeWithTheClientsLock, PFFinalizeReturnsWhileAFrameCallbackWaitsForTheCaller) {
  const int rounds = Rounds(20);
  for (Kind kind : {Kind::WGC, Kind::GDI, Kind::VDD}) {
    SCOPED_TRACE(Name(kind));
    Use(kind);
    Calls calls;
    testsupport::LogCapture logs;
    for (int r = 0; r < rounds && !HasFailure(); ++r) {
      ASSERT_GE(InitializeAndCapture(&OnFrame), 0) << "round " << r;
      g_client.Hold();
      const int before = g_client.entered.load();
      EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() > before; })) << "round " << r;
      calls.Add(Timed([] { PFFinalize(); }));
      EXPECT_FALSE(pf::HasEngine());
      g_client.Release();
      StopPresenting();
      EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); })) << "round " << r;
    }
    // 2 s of waiting for the callback, then the teardown.
    calls.Print(std::string("PFFinalize, frame captured on the ") + Name(kind) + " capture's thread", 2.5);
    EXPECT_EQ(g_client.gaveUp.load(), 0);
    // The budget is 2 s; generous beyond it for a loaded machine.
    EXPECT_LT(calls.Longest(), 10.0);
    EXPECT_TRUE(logs.containsSubstring(
        "[error] PFFinalize: the client's frame captured callback on \""))
        << logs.dump();
    EXPECT_TRUE(logs.containsSubstring("did not return within 2000 ms; not waiting for it"));
  }
}

// A frame callback still waiting for the client's lock after its engine's PFFinalize holds up only
// its own capture: the next engine's capture of the window delivers frames all the same, cycle
// after cycle, each earlier callback still waiting (each over the 2 s PFFinalize gave it).
TEST_F(FinalizeWithTheClientsLock, TheNextEnginesCaptureDeliversWhileEarlierFrameCallbacksStillWait) {
  Use(Kind::WGC);
  constexpr int kCycles = 3;
  g_client.Hold();
  for (int c = 0; c < kCycles && !HasFailure(); ++c) {
    ASSERT_GE(InitializeAndCapture(&OnFrame), 0) << "cycle " << c;
    // This engine's first frame comes in, and its callback waits beside the earlier ones.
    EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() == c + 1; }))
        << "cycle " << c << ": " << g_client.entered.load() << " callbacks in";
    PFFinalize();
    EXPECT_FALSE(pf::HasEngine());
    StopPresenting();
  }
  EXPECT_EQ(g_client.returned.load(), 0);
  g_client.Release();
  EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); }));
  EXPECT_EQ(g_client.gaveUp.load(), 0);
}

// UnityPluginUnload clears the callbacks too and waits at most 2 s for one still running.
TEST_F(FinalizeWithTheClientsLock, UnityPluginUnloadReturnsWhileAFrameCallbackWaitsForTheCaller) {
  Use(Kind::GDI);
  UnityPluginLoad(nullptr);  // the plug-in's logger "RUR" is the default from here on
  testsupport::LogCapture logs("RUR");
  ASSERT_GE(InitializeAndCapture(&OnFrame), 0);
  g_client.Hold();
  EXPECT_TRUE(testsupport::Eventually([] { return g_client.entered.load() > 0; }));
  Calls calls;
  calls.Add(Timed([] { UnityPluginUnload(); }));
  EXPECT_FALSE(pf::GetClientCallbacks().frameCaptured.IsSet());
  calls.Print("UnityPluginUnload, frame captured on the GDI capture's thread", 2.5);
  EXPECT_LT(calls.Longest(), 10.0);
  EXPECT_TRUE(logs.containsSubstring(
      "[error] UnityPluginUnload: the client's frame captured callback on \"CreateFromWindow Capture\" did not return "
      "within 2000 ms; not waiting for it"))
      << logs.dump();
  calls.seconds.clear();
  calls.Add(Timed([] { PFFinalize(); }));
  EXPECT_LT(calls.Longest(), 10.0);
  g_client.Release();
  EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); }));
}

}  // namespace
