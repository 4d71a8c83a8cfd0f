// Capture-framework sessions over the stand-in framework: creation, frames
// copied on the GPU, spacing, pause, the capture switches, size changes,
// dirty rectangles, stall reports and pixel read-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "capture/wgc_session.h"
#include "capture_window_fixture.h"
#include "kernel/plugin_state.h"
#include "stopped_session_watch.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/window.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
using w32::ctl::Clock;
using w32::ctl::Wgc;
using w32::ctl::WindowContent;
using Size3 = std::array<std::int32_t, 3>;

namespace {

class CaptureWgc : public testsupport::CaptureWindowTest {
 protected:
  CaptureWgc() : CaptureWindowTest(u"CaptureWgcTest", 800, 600) {}
  void SetUp() override {
    Wgc::reset();
    CaptureWindowTest::SetUp();
    if (HasFatalFailure()) return;
    auto& cb = pf::GetClientCallbacks();
    cb.frameCopied.Set([this](std::int32_t id) { copied_.push_back(id); });
    cb.frameSizeChanged.Set([this](std::int32_t id, std::int32_t w, std::int32_t h) { sizes_.push_back({id, w, h}); });
    cb.captureStalled.Set([this](std::int32_t id) { stalls_.push_back(id); });
  }
  void TearDown() override {
    ClearCallbacks();  // before the session ends: the tests' own callbacks capture locals
    if (session_) session_->Finalize();
    session_.reset();
    Wgc::waitIdle();
    pf::g_copyFrameOnce = false;
    pf::g_countFramesOnly = false;
    pf::g_copyDirtyRects = false;
    CaptureWindowTest::TearDown();
  }
  void Start(bool detectStall = false) {
    session_ = pf::WindowCaptureSessionWGC::CreateFromWindow(2, hwnd_, device_.Get());
    ASSERT_FALSE(session_->IsNull());
    session_->StartCapture(detectStall);
  }
  void Present(Wgc::Frame f = {}) {
    ASSERT_EQ(Wgc::present(hwnd_, std::move(f)), 1);
    ASSERT_TRUE(Wgc::waitIdle());
  }
  std::shared_ptr<pf::WindowCaptureSessionBase> session_;
  std::vector<std::int32_t> copied_, stalls_;
  std::vector<Size3> sizes_;
};

// A client stops one of several captures from its own thread while the framework thread raises
// frame-captured and the copy pass raises frame-copied, frame-size-changed and capture-stalled:
// once the stop is back, no callback names the stopped session, in any of many rounds.
TEST_F(CaptureWgc, NoCallbackNamesASessionOnceItsStopReturns) {
  constexpr int kRounds = 1000;
  auto fits = Texture(800, 600);
  auto small = Texture(64, 48);  // a copy into it asks for a new size instead
  std::vector<std::shared_ptr<pf::WindowCaptureSessionBase>> others;
  for (std::int32_t id : {3, 4}) {
    others.push_back(pf::WindowCaptureSessionWGC::CreateFromWindow(id, hwnd_, device_.Get()));
    others.back()->SetTargetTexture(id == 3 ? fits.Get() : small.Get());
    others.back()->StartCapture(true);
  }
  testsupport::StoppedSessionWatch watch;
  auto seen = [&](std::int32_t id) { watch.Seen(id); };
  auto& cb = pf::GetClientCallbacks();
  cb.frameCaptured.Set(seen);
  cb.frameCopied.Set(seen);
  cb.frameSizeChanged.Set([&](std::int32_t id, std::int32_t, std::int32_t) { seen(id); });
  cb.captureStalled.Set(seen);
  // The render thread: frames arrive, time passes and the copy pass runs; now and then a silence
  // long enough for a stall report.
  std::atomic<bool> stop{false};
  std::thread render([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 8 != 7) {
        Wgc::present(hwnd_);
        Wgc::waitIdle();
        Clock::advance(20ms);
      } else {
        Clock::advance(2100ms);
      }
      pf::ProcessCapturingInstances();
    }
  });
  watch.RunRounds(kRounds, [&](std::int32_t id, int round) {
    auto s = pf::WindowCaptureSessionWGC::CreateFromWindow(id, hwnd_, device_.Get());
    s->SetTargetTexture(round % 2 ? fits.Get() : small.Get());
    s->StartCapture(true);
    return s;
  });
  stop = true;
  render.join();
  // The other sessions' callbacks end with their stops, before what they use goes.
  for (auto& s : others) s->Finalize();
  watch.ExpectNoLateCallback();
  EXPECT_GT(watch.otherCalls.load(), 0);
}

// Callbacks on two threads that stop sessions from inside, their own or each other's, while both
// run: every stop returns (none waits for the other callback, which is stopping too), and neither
// session is named again.
TEST_F(CaptureWgc, CallbacksOnTwoThreadsMayStopEachOthersSessions) {
  struct Case {
    const char* name;
    bool crosswise;  // frame-captured of A stops B and frame-copied of B stops A
  };
  for (const Case& c : {Case{"own", false}, Case{"crosswise", true}}) {
    SCOPED_TRACE(c.name);
    auto tex = Texture(800, 600);
    auto a = pf::WindowCaptureSessionWGC::CreateFromWindow(5, hwnd_, device_.Get());
    auto b = c.crosswise ? pf::WindowCaptureSessionWGC::CreateFromWindow(6, hwnd_, device_.Get()) : a;
    for (auto& s : {a, b}) {
      s->SetTargetTexture(tex.Get());
      s->StartCapture(false);
    }
    // Frames wait in the pools before the callbacks are set: the copy pass below has one to copy.
    ASSERT_EQ(Wgc::present(hwnd_), c.crosswise ? 2 : 1);
    ASSERT_TRUE(Wgc::waitIdle());
    const std::int32_t capturedId = 5, copiedId = c.crosswise ? 6 : 5;
    std::atomic<bool> inCaptured{false}, inCopied{false}, stopped{false};
    std::atomic<int> after{0}, returned{0};
    // Each callback of the pair waits (real guard) until the other one runs too, then stops.
    auto both = [&](std::atomic<bool>& theirs, pf::WindowCaptureSessionBase& victim) {
      EXPECT_TRUE(testsupport::Eventually([&] { return theirs.load(); }));
      victim.Finalize();
      ++returned;
    };
    auto& cb = pf::GetClientCallbacks();
    cb.frameCaptured.Set([&](std::int32_t id) {
      if (stopped.load()) ++after;
      if (id == capturedId && !inCaptured.exchange(true)) both(inCopied, c.crosswise ? *b : *a);
    });
    cb.frameCopied.Set([&](std::int32_t id) {
      if (stopped.load()) ++after;
      if (id == copiedId && !inCopied.exchange(true)) both(inCaptured, *a);
    });
    // The framework thread: frame-captured. The pass waits for it, since a frame the pass holds
    // leaves no buffer for a new one.
    Wgc::present(hwnd_);
    ASSERT_TRUE(testsupport::Eventually([&] { return inCaptured.load(); }));
    pf::ProcessCapturingInstances();  // this thread: frame-copied, beside it
    EXPECT_TRUE(testsupport::Eventually([&] { return returned.load() == 2; }));
    stopped = true;
    ASSERT_TRUE(Wgc::waitIdle());
    Wgc::present(hwnd_);
    ASSERT_TRUE(Wgc::waitIdle());
    Clock::advance(20ms);
    a->GetFrameAndCopyToTarget(true);
    b->GetFrameAndCopyToTarget(true);
    EXPECT_EQ(after.load(), 0);
    ClearCallbacks();
  }
}

TEST_F(CaptureWgc, NewestOfTwoFramesIsCopiedIntoTheTexture) {
  std::vector<std::int32_t> captured;
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t id) { captured.push_back(id); });
  Start();
  EXPECT_EQ(session_->TypeName(), "WGC");
  EXPECT_EQ(session_->Width(), 800);
  EXPECT_TRUE(session_->IsBorderRequired());
  EXPECT_TRUE(session_->IsCursorCaptured());
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  Present({WindowContent::makePattern(800, 600, 1)});
  Present({WindowContent::makePattern(800, 600, 2)});
  EXPECT_THAT(captured, ::testing::ElementsAre(2, 2));
  pf::ProcessCapturingInstances();
  EXPECT_THAT(copied_, ::testing::ElementsAre(2));
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), WindowContent::makePattern(800, 600, 2).bgra);
  // GetPixels of the whole texture returns the copied frame in its own order.
  std::vector<std::uint8_t> out(800 * 600 * 4);
  EXPECT_TRUE(session_->GetPixels(out.data(), 0, 0, 800, 600));
  EXPECT_EQ(out, WindowContent::makePattern(800, 600, 2).bgra);
  testsupport::LogCapture logs;
  EXPECT_FALSE(session_->GetPixels(out.data(), 0, 0, 801, 600));
  EXPECT_TRUE(logs.containsSubstring("Requested region exceeds texture bounds. x=0, y=0, width=801, height=600"));
  EXPECT_FALSE(session_->GetPixels(out.data(), INT_MAX, 0, 2, 1));
  EXPECT_FALSE(session_->GetPixels(out.data(), 0, 0, -1, 1));
  EXPECT_EQ(Wgc::liveCounts().frames, 0);  // every frame gave its buffer back
}

TEST_F(CaptureWgc, SpacingPauseAndCopyOnce) {
  Start();
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::Copied);
  Present();
  Clock::advance(15ms);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::TooEarly);
  Clock::advance(1ms);
  session_->PauseCapture();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::Paused);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);  // forced skips pause and spacing
  session_->ResumeCapture();
  pf::g_copyFrameOnce = true;
  Present();
  Clock::advance(20ms);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::NoNewFrame);
  EXPECT_EQ(copied_.size(), 2u);
}

TEST_F(CaptureWgc, CountOnlyAnnouncesWithoutWriting) {
  Start();
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  Present({WindowContent::makePattern(800, 600, 1)});
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  pf::g_countFramesOnly = true;
  Present({WindowContent::makePattern(800, 600, 7)});
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_EQ(copied_.size(), 2u);
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), WindowContent::makePattern(800, 600, 1).bgra);
  EXPECT_EQ(pf::GetCaptureMetrics().copiesTotal.load(), 2);
}

TEST_F(CaptureWgc, ResizeRecreatesThePoolAndAsksForANewTexture) {
  Start();
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  WindowContent::pattern(hwnd_, 900, 600, 3);
  Present();
  // The surface still has the pool's old size: copied, then the pool is recreated.
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_THAT(sizes_, ::testing::ElementsAre(Size3{2, 900, 600}));
  EXPECT_EQ(Wgc::poolSizes().back(), (w32::wgc::SizeInt32{900, 600}));
  EXPECT_EQ(session_->Width(), 900);
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::SizeMismatch);
  EXPECT_EQ(sizes_.size(), 2u);
  auto bigger = Texture(900, 600);
  session_->SetTargetTexture(bigger.Get());
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(bigger.Get()), WindowContent::makePattern(900, 600, 3).bgra);
  EXPECT_EQ(sizes_.size(), 2u);
}

TEST_F(CaptureWgc, OversizedFramesAreDroppedWithoutSizeChange) {
  WindowContent::pattern(hwnd_, 900, 600);
  Start();
  session_->SetMaxSizeLimits(1000, 0);
  auto tex = Texture(900, 600);
  session_->SetTargetTexture(tex.Get());
  testsupport::LogCapture logs;
  Present({WindowContent::makePattern(1200, 600)});
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_TRUE(logs.containsSubstring("dimensions are too great. 1200x600 window: [2]"));
  EXPECT_EQ(session_->Width(), 900);
  EXPECT_TRUE(sizes_.empty());
  EXPECT_TRUE(copied_.empty());
}

TEST_F(CaptureWgc, DirtyRectanglesAreClippedAndCopiedBoxByBox) {
  Start();
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  pf::g_copyDirtyRects = true;
  w32::ctl::D3D11::ClearCopyJournal();
  Present({WindowContent::makePattern(800, 600, 5), std::nullopt,
           std::vector<w32::wgc::RectInt32>{{-10, -10, 30, 20}, {790, 590, 50, 50}, {800, 0, 5, 5}, {0, -40, 5, 40}}});
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  std::vector<std::array<w32::UINT, 4>> boxes;
  for (auto& c : w32::ctl::D3D11::CopyJournal())
    if (c.call == "CopySubresourceRegion") boxes.push_back({c.box.left, c.box.top, c.box.right, c.box.bottom});
  EXPECT_THAT(boxes, ::testing::ElementsAre(std::array<w32::UINT, 4>{0, 0, 20, 10},
                                            std::array<w32::UINT, 4>{790, 590, 800, 600}));
  auto bytes = w32::ctl::D3D11::ReadTexture(tex.Get());
  auto src = WindowContent::makePattern(800, 600, 5);
  EXPECT_EQ(bytes[(5 * 800 + 5) * 4 + 2], src.bgra[(5 * 800 + 5) * 4 + 2]);
  EXPECT_EQ(bytes[(300 * 800 + 300) * 4 + 3], 0);  // outside every box: untouched
}

TEST_F(CaptureWgc, StallIsReportedEvery2001Milliseconds) {
  Start(true);
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  Clock::advance(2000ms);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::NoNewFrame);
  EXPECT_TRUE(stalls_.empty());
  Clock::advance(1ms);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::NoNewFrame);
  EXPECT_THAT(stalls_, ::testing::ElementsAre(2));
  Clock::advance(2000ms);
  session_->GetFrameAndCopyToTarget(false);
  EXPECT_EQ(stalls_.size(), 1u);
  Clock::advance(1ms);
  session_->GetFrameAndCopyToTarget(false);
  EXPECT_EQ(stalls_.size(), 2u);
}

TEST_F(CaptureWgc, WithoutStallDetectionNothingIsReported) {
  Start(false);
  auto tex = Texture(800, 600);
  session_->SetTargetTexture(tex.Get());
  Present();
  session_->GetFrameAndCopyToTarget(true);
  Clock::advance(10s);
  session_->GetFrameAndCopyToTarget(false);
  EXPECT_TRUE(stalls_.empty());
}

TEST_F(CaptureWgc, FormatMismatchAndMissingTarget) {
  Start();
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::NoTargetTexture);
  auto tex = Texture(800, 600, w32::DXGI_FORMAT_R16G16B16A16_FLOAT);
  session_->SetTargetTexture(tex.Get());
  Present();
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::FormatMismatch);
  std::vector<std::uint8_t> out(16);
  EXPECT_FALSE(session_->GetPixels(out.data(), 0, 0, 1, 1));  // not read back with a 4-byte pitch
}

TEST_F(CaptureWgc, CreationFailuresGiveANullSession) {
  w32::ctl::Fault f;
  f.call = "CreateForWindow";
  f.code = static_cast<w32::DWORD>(0x80070057u);
  f.occurrence = w32::ctl::Occurrence::next(1);
  w32::ctl::Inject::arm(f);
  testsupport::LogCapture logs;
  auto s = pf::WindowCaptureSessionWGC::CreateFromWindow(8, hwnd_, device_.Get());
  EXPECT_TRUE(s->IsNull());
  EXPECT_TRUE(logs.containsSubstring("CreateCaptureItemForWindow: hwnd = "));

  w32::ctl::Fault g;
  g.call = "CreateFreeThreaded";
  g.code = static_cast<w32::DWORD>(0x887A0005u);
  g.occurrence = w32::ctl::Occurrence::next(1);
  w32::ctl::Inject::arm(g);
  logs.clear();
  s = pf::WindowCaptureSessionWGC::CreateFromWindow(8, hwnd_, device_.Get());
  EXPECT_TRUE(s->IsNull());
  EXPECT_TRUE(logs.containsSubstring(
      "[error] WindowCaptureSessionWGC::CreateFromWindow threw an WinRT exception: -2005270523 injected failure "));
  logs.clear();
  s = pf::WindowCaptureSessionWGC::CreateFromWindow(8, hwnd_, nullptr);
  EXPECT_TRUE(s->IsNull());
  EXPECT_TRUE(logs.containsSubstring("WindowCaptureSessionWGC::Initialize: m_d3dDevice is nullptr"));
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 0);
}

TEST_F(CaptureWgc, ClosedSessionThrowsOnStart) {
  Start();
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 1);
  session_->Finalize();
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesActive.load(), 0);
  EXPECT_EQ(pf::GetCaptureMetrics().captureInstancesAll.load(), 0);
  static_cast<pf::WindowCaptureSessionWGC*>(session_.get())->Close();
  EXPECT_THROW(session_->StartCapture(false), w32::hresult_error);
  EXPECT_THROW(session_->PauseCapture(), w32::hresult_error);
  EXPECT_FALSE(session_->IsBorderRequired());
  EXPECT_EQ(Wgc::liveCounts().pools, 0);
  session_.reset();
}

TEST_F(CaptureWgc, MonitorCapture) {
  auto monitor = w32::MonitorFromPoint(w32::POINT{0, 0}, 1);
  WindowContent::setMonitor(monitor, WindowContent::makePattern(320, 200, 4));
  session_ = pf::WindowCaptureSessionWGC::CreateFromMonitor(11, monitor, device_.Get());
  ASSERT_FALSE(session_->IsNull());
  session_->StartCapture(false);
  auto tex = Texture(320, 200);
  session_->SetTargetTexture(tex.Get());
  ASSERT_EQ(Wgc::presentMonitor(monitor), 1);
  ASSERT_TRUE(Wgc::waitIdle());
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::Copied);
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), WindowContent::makePattern(320, 200, 4).bgra);
}

}  // namespace
