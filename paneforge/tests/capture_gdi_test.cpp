// GDI sessions over stand-in windows: the one capture thread, grabs through
// PrintWindow and BitBlt, the upload into the client's texture and read-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>

#include "capture/gdi_session.h"
#include "capture_window_fixture.h"
#include "kernel/plugin_state.h"
#include "stopped_session_watch.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/sim/threadlabel.h"
#include "w32/thread.h"
#include "w32/window.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
using w32::ctl::Clock;
using w32::ctl::WindowContent;

namespace {

constexpr const char* kThread = "CreateFromWindow Capture";

class CaptureGdi : public testsupport::CaptureWindowTest {
 protected:
  CaptureGdi() : CaptureWindowTest(u"CaptureGdiTest", 64, 48) {}
  void SetUp() override {
    CaptureWindowTest::SetUp();
    if (HasFatalFailure()) return;
    SetWindow(64, 48);
  }
  void TearDown() override {
    for (auto& s : sessions_) s->Finalize();
    sessions_.clear();
    EXPECT_FALSE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
    CaptureWindowTest::TearDown();
  }
  void SetWindow(int w, int h, std::uint8_t seed = 0) {
    WindowContent::pattern(hwnd_, w, h, seed);
    WindowContent::setFrame(hwnd_, w32::RECT{0, 0, w, h}, w32::RECT{0, 0, w, h});
    WindowContent::setDCBitmapSize(hwnd_, w, h);
  }
  std::shared_ptr<pf::WindowCaptureSessionBase> Make(std::int32_t windowId) {
    auto s = pf::WindowCaptureSessionGDI::CreateFromWindow(windowId, hwnd_, device_.Get());
    sessions_.push_back(s);
    // The thread's first pass comes at once; past it, grabs happen only in Grab().
    WaitAsleep();
    return s;
  }
  // Lets the capture thread make one pass over its sessions.
  void Grab() {
    WaitAsleep();
    Clock::advance(10ms);
  }
  static void WaitAsleep() {
    if (!testsupport::WaitForClockWaiter(kThread)) FAIL() << "the capture thread never slept";
  }
  std::vector<std::shared_ptr<pf::WindowCaptureSessionBase>> sessions_;
};

TEST_F(CaptureGdi, PaintedPixelsArriveInTheTextureAndReadBackFlipped) {
  std::vector<std::string> threadNames;
  std::vector<std::int32_t> captured, copied;
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t id) {
    captured.push_back(id);
    threadNames.push_back(w32::sim::ThreadLabel());
  });
  pf::GetClientCallbacks().frameCopied.Set([&](std::int32_t id) { copied.push_back(id); });
  auto s = Make(3);
  EXPECT_EQ(s->TypeName(), "GDI");
  auto tex = Texture(64, 48);
  s->SetTargetTexture(tex.Get());
  s->StartCapture(false);
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 1);
  Grab();
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(captured[0], 3);
  EXPECT_EQ(threadNames[0], kThread);
  EXPECT_EQ(s->Width(), 64);
  EXPECT_EQ(s->Height(), 48);
  pf::ProcessCapturingInstances();
  EXPECT_THAT(copied, ::testing::ElementsAre(3));
  auto expected = WindowContent::makePattern(64, 48).bgra;
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), expected);

  // GetPixels: bottom-up rows, R, G, B, A.
  std::vector<std::uint8_t> out(64 * 48 * 4);
  ASSERT_TRUE(s->GetPixels(out.data(), 0, 0, 64, 48));
  const std::size_t top = 0, bottomOut = (47u * 64u) * 4u;
  EXPECT_EQ(out[bottomOut + 0], expected[top + 2]);
  EXPECT_EQ(out[bottomOut + 1], expected[top + 1]);
  EXPECT_EQ(out[bottomOut + 2], expected[top + 0]);
  EXPECT_EQ(out[bottomOut + 3], expected[top + 3]);
  std::uint32_t px = s->GetPixel(5, 7);  // R = 12, G = 7, B = 5
  EXPECT_EQ(px, 12u | (7u << 8) | (5u << 16) | (0xffu << 24));

  // Nothing new: no copy; a new grab within 30 ms of the copy is too early.
  EXPECT_EQ(s->GetFrameAndCopyToTarget(false), pf::NoNewFrame);
  Grab();
  EXPECT_EQ(s->GetFrameAndCopyToTarget(false), pf::TooEarly);
  Clock::advance(20ms);
  EXPECT_EQ(s->GetFrameAndCopyToTarget(false), pf::Copied);
  EXPECT_EQ(s->ToJson()["type"], "GDI");
  EXPECT_EQ(s->ToJson()["bufferSize"]["width"], 64);
}

TEST_F(CaptureGdi, GetPixelsBoundsAreCheckedIn64Bits) {
  auto s = Make(1);
  s->StartCapture(false);
  std::vector<std::uint8_t> out(4);
  testsupport::LogCapture logs;
  EXPECT_FALSE(s->GetPixels(out.data(), 0, 0, 1, 1));
  EXPECT_TRUE(logs.containsSubstring("WindowCaptureSessionGDI::GetPixels() => buffer has not been set yet."));
  Grab();
  std::vector<std::uint8_t> all(64 * 48 * 4);
  struct Case {
    int x, y, w, h;
    bool ok;
  };
  for (auto c : std::vector<Case>{{0, 0, 64, 48, true},
                                  {0, 0, -1, 1, false},
                                  {INT_MAX, 0, 2, 1, false},
                                  {0, INT_MAX, 1, 2, false},
                                  {1, 0, 64, 48, false},
                                  {0, 0, 0, 0, true}}) {
    logs.clear();
    EXPECT_EQ(s->GetPixels(all.data(), c.x, c.y, c.w, c.h), c.ok) << c.x << "," << c.y << "," << c.w;
    if (!c.ok) {
      EXPECT_TRUE(logs.containsSubstring(fmt::format(
          "The given range is out of the buffer area: x={}, y={}, width={} height={}", c.x, c.y, c.w, c.h)));
      EXPECT_TRUE(logs.containsSubstring("The buffer width=64 height=48"));
    }
  }
}

TEST_F(CaptureGdi, OneThreadForAllSessionsJoinedAfterTheLast) {
  auto a = Make(1);
  auto b = Make(2);
  EXPECT_TRUE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 2);
  a->Finalize();
  EXPECT_TRUE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
  b->Finalize();
  EXPECT_FALSE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 0);
  // A new session starts a new thread.
  auto c = Make(3);
  EXPECT_TRUE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
  sessions_ = {c};
}

// Frame-captured is raised after the pass lets go of the session list: a callback that stops its
// window's capture and starts another's (what RurWindowStopCapture and RurWindowCreateCapture do)
// returns, and so does the pass.
TEST_F(CaptureGdi, AFrameCapturedCallbackMayStopAndStartCaptures) {
  auto a = Make(1);
  auto b = Make(2);
  a->StartCapture(false);
  b->StartCapture(false);
  std::atomic<int> calls{0}, returned{0};
  std::shared_ptr<pf::WindowCaptureSessionBase> made;
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t id) {
    ++calls;
    if (id == 1) {
      a->Finalize();
      made = pf::WindowCaptureSessionGDI::CreateFromWindow(3, hwnd_, device_.Get());
    } else if (id == 2) {
      b->PauseCapture();
    }
    ++returned;
  });
  Grab();
  ASSERT_TRUE(testsupport::Eventually([&] { return returned.load() == 2; }));
  EXPECT_EQ(calls.load(), 2);
  ASSERT_NE(made, nullptr);
  sessions_.push_back(made);
  // The thread goes on with its passes: the new session's frame arrives.
  made->StartCapture(false);
  Grab();
  ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 3; }));
  pf::GetClientCallbacks().frameCaptured.Clear();
}

// A client stops one of several captures from its own thread while the capture thread and the
// copy pass call back: once the stop is back, no frame-captured or frame-copied callback names the
// stopped session, in any of many rounds.
TEST_F(CaptureGdi, NoCallbackNamesASessionOnceItsStopReturns) {
  constexpr int kRounds = 1000;
  auto texture = Texture(64, 48);
  auto b = Make(2);
  auto c = Make(3);
  for (auto& s : {b, c}) {
    s->SetTargetTexture(texture.Get());
    s->StartCapture(false);
  }
  testsupport::StoppedSessionWatch watch;
  auto onCallback = [&](std::int32_t id) { watch.Seen(id); };
  pf::GetClientCallbacks().frameCaptured.Set(onCallback);
  pf::GetClientCallbacks().frameCopied.Set(onCallback);
  // The render thread: time passes and the copy pass runs, so every session is grabbed again.
  std::atomic<bool> stop{false};
  std::thread render([&] {
    while (!stop.load()) {
      Clock::advance(10ms);
      pf::ProcessCapturingInstances();
      std::this_thread::yield();
    }
  });
  watch.RunRounds(kRounds, [&](std::int32_t id, int) {
    auto s = pf::WindowCaptureSessionGDI::CreateFromWindow(id, hwnd_, device_.Get());
    s->SetTargetTexture(texture.Get());
    s->StartCapture(false);
    return s;
  });
  stop = true;
  render.join();
  // The other sessions' callbacks end with their stops, before what they use goes.
  b->Finalize();
  c->Finalize();
  watch.ExpectNoLateCallback();
}

TEST_F(CaptureGdi, NullHandleGivesANullSession) {
  testsupport::LogCapture logs;
  auto s = pf::WindowCaptureSessionGDI::CreateFromWindow(9, nullptr, device_.Get());
  EXPECT_TRUE(s->IsNull());
  EXPECT_TRUE(logs.containsSubstring("[error] WindowCaptureSessionGDI::CreateFromWindow: hwnd is null"));
  EXPECT_FALSE(pf::WindowCaptureSessionGDI::CaptureThreadRunning());
}

TEST_F(CaptureGdi, PrintWindowFailureSwitchesToBitBltWithoutTheFrame) {
  WindowContent::pattern(hwnd_, 1000, 800);
  WindowContent::setFrame(hwnd_, w32::RECT{0, 0, 1000, 800}, w32::RECT{10, 30, 990, 790});
  WindowContent::setDCBitmapSize(hwnd_, 2000, 1600);
  w32::ctl::Fault f;
  f.call = "PrintWindow";
  f.code = 1400;
  f.occurrence = w32::ctl::Occurrence::next(1);
  w32::ctl::Inject::arm(f);
  testsupport::LogCapture logs;
  auto s = Make(1);
  w32::ctl::Gdi::reset();
  s->StartCapture(false);
  Grab();
  Grab();
  EXPECT_TRUE(logs.containsSubstring(
      "[warning] WindowCaptureSessionGDI::CaptureFrame() => PrintWindow() failed with error code: 1400"));
  EXPECT_EQ(s->Width(), 1960);
  EXPECT_EQ(s->Height(), 1520);
  EXPECT_THAT(w32::ctl::Gdi::calls(), ::testing::Contains("BitBlt"));
  EXPECT_EQ(s->ToJson()["isPrintWindowFailed"], true);
}

TEST_F(CaptureGdi, ResizeRaisesSizeChangedAndMismatchUntilTheNewTexture) {
  std::vector<std::array<std::int32_t, 3>> changes;
  pf::GetClientCallbacks().frameSizeChanged.Set(
      [&](std::int32_t id, std::int32_t w, std::int32_t h) { changes.push_back({id, w, h}); });
  auto s = Make(4);
  auto tex = Texture(64, 48);
  s->SetTargetTexture(tex.Get());
  s->StartCapture(false);
  Grab();
  EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::Copied);
  SetWindow(80, 50, 9);
  Grab();
  EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::SizeMismatch);
  EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::SizeMismatch);  // the image stays pending
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (std::array<std::int32_t, 3>{4, 80, 50}));
  auto bigger = Texture(80, 50);
  s->SetTargetTexture(bigger.Get());
  EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(bigger.Get()), WindowContent::makePattern(80, 50, 9).bgra);
}

TEST_F(CaptureGdi, ATargetOfAnotherPixelSizeIsRefused) {
  auto s = Make(1);
  auto tex = Texture(64, 48, w32::DXGI_FORMAT_R16G16B16A16_FLOAT);
  s->SetTargetTexture(tex.Get());
  s->StartCapture(false);
  Grab();
  EXPECT_EQ(s->GetFrameAndCopyToTarget(true), pf::SizeMismatch);
}

TEST_F(CaptureGdi, AWindowWithoutClientAreaIsCapturedAsNothing) {
  // BitBlt mode: the non-client size swallows the whole bitmap.
  WindowContent::setFrame(hwnd_, w32::RECT{0, 0, 64, 48}, w32::RECT{0, 0, 0, 0});
  w32::ctl::Fault f;
  f.call = "PrintWindow";
  f.code = 5;
  f.occurrence = w32::ctl::Occurrence::next(1);
  w32::ctl::Inject::arm(f);
  std::vector<std::int32_t> captured;
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t id) { captured.push_back(id); });
  auto s = Make(1);
  s->StartCapture(false);
  Grab();
  Grab();
  // The failed PrintWindow grab sized the buffer; the BitBlt grab leaves it as it was.
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(s->Width(), 64);
  EXPECT_EQ(s->ToJson()["bufferSize"], nlohmann::json({{"height", 48}, {"width", 64}}));
}

TEST_F(CaptureGdi, PausedIsNotGrabbedAndAnswersPausedUnlessPrioritized) {
  auto s = Make(5);
  auto tex = Texture(64, 48);
  s->SetTargetTexture(tex.Get());
  s->StartCapture(false);
  Grab();
  s->PauseCapture();
  s->PauseCapture();
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 0);
  EXPECT_EQ(s->GetFrameAndCopyToTarget(false), pf::Paused);
  pf::SetRequestedPrioritizedWindow(5);
  pf::ProcessCapturingInstances();
  EXPECT_TRUE(s->IsCapturing(true));
  pf::SetRequestedPrioritizedWindow(-1);
  s->ResumeCapture();
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 1);
  s->Finalize();
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 0);
  sessions_.clear();
}

TEST_F(CaptureGdi, NoLeakedGdiObjectsAfterFinalize) {
  auto before = w32::ctl::Gdi::liveCounts();
  {
    auto s = Make(1);
    s->StartCapture(false);
    Grab();
    s->Finalize();
    sessions_.clear();
  }
  auto after = w32::ctl::Gdi::liveCounts();
  EXPECT_EQ(after.dcs, before.dcs);
  EXPECT_EQ(after.bitmaps, before.bitmaps);
}

}  // namespace
