// Capture sessions of another process's window: the owner (w32painter, a child process) paints
// through BeginPaint, the engine's sessions capture it here and the copy pass fills the client's
// texture with the painted pixels; the owner's resize reaches the client as a size change.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "capture/capture_session.h"
#include "capture/gdi_session.h"
#include "capture/wgc_session.h"
#include "client_texture.h"
#include "kernel/plugin_state.h"
#include "testsupport/eventually.h"
#include "testsupport/painter_process.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/window.h"

namespace pf = paneforge;
using testsupport::Eventually;
using testsupport::PainterProcess;
using w32::ctl::WindowContent;

namespace {

// The painter's client area: its window less 8 pixels of sizing border each side and 23 of caption.
constexpr int kW = 400, kH = 300, kClientW = kW - 16, kClientH = kH - 39;

class CaptureAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    pf::ResetCaptureStateForTesting();
    w32::ctl::Wgc::reset();
    w32::ctl::display::SeedLaptop();
    ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                     w32::D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, nullptr),
              w32::S_OK);
    auto& cb = pf::GetClientCallbacks();
    cb.frameCopied.Set([this](std::int32_t) { ++copies_; });
    cb.frameSizeChanged.Set([this](std::int32_t, std::int32_t w, std::int32_t h) {
      std::lock_guard lk(mutex_);
      sizes_.push_back({w, h});
    });
  }
  void TearDown() override {
    auto& cb = pf::GetClientCallbacks();
    cb.frameCopied.Clear();
    cb.frameSizeChanged.Clear();
    if (session_) session_->Finalize();
    session_.reset();
    w32::ctl::Wgc::waitIdle();
    pf::ResetCaptureStateForTesting();
    WindowContent::clear();
  }
  // Runs copy passes until one more frame reached the client's texture.
  bool CopiedOnce() {
    const int before = copies_.load();
    return Eventually([&] {
      pf::ProcessCapturingInstances();
      return copies_.load() > before;
    });
  }
  std::vector<std::uint8_t> Texture() { return w32::ctl::D3D11::ReadTexture(target_.Get()); }
  bool SawSize(int w, int h) {
    std::lock_guard lk(mutex_);
    for (const auto& s : sizes_)
      if (s == std::pair{w, h}) return true;
    return false;
  }

  testsupport::ScopedSimRoot root_;
  w32::ComPtr<w32::ID3D11Device> device_;
  w32::ComPtr<w32::ID3D11Texture2D> target_;
  std::shared_ptr<pf::WindowCaptureSessionBase> session_;
  std::atomic<int> copies_{0};
  std::mutex mutex_;
  std::vector<std::pair<int, int>> sizes_;
};

TEST_F(CaptureAcrossProcesses, WgcSessionCopiesThePaintedPixelsAndReportsTheOwnersResize) {
  PainterProcess painter(kW, kH, 21);
  ASSERT_TRUE(Eventually([&] { return WindowContent::generation(painter.hwnd()).has_value(); }));
  session_ = pf::WindowCaptureSessionWGC::CreateFromWindow(3, painter.hwnd(), device_.Get());
  ASSERT_FALSE(session_->IsNull());
  EXPECT_EQ(session_->Width(), kClientW);
  EXPECT_EQ(session_->Height(), kClientH);
  target_ = testsupport::MakeClientTexture(device_.Get(), kClientW, kClientH);
  session_->SetTargetTexture(target_.Get());
  session_->StartCapture(false);
  ASSERT_TRUE(CopiedOnce());
  EXPECT_EQ(Texture(), WindowContent::makePattern(kClientW, kClientH, 21).bgra);
  // A repaint in the owner's process is the next frame.
  ASSERT_TRUE(painter.Command("paint 22"));
  ASSERT_TRUE(CopiedOnce());
  EXPECT_EQ(Texture(), WindowContent::makePattern(kClientW, kClientH, 22).bgra);
  // The owner resizes its window: the client hears of the new size.
  ASSERT_TRUE(painter.Command("resize 500 400"));
  EXPECT_TRUE(Eventually([&] {
    pf::ProcessCapturingInstances();
    return SawSize(500 - 16, 400 - 39);
  }));
}

TEST_F(CaptureAcrossProcesses, GdiSessionCopiesThePaintedPixels) {
  PainterProcess painter(kW, kH, 33);
  ASSERT_TRUE(Eventually([&] { return WindowContent::generation(painter.hwnd()).has_value(); }));
  session_ = pf::WindowCaptureSessionGDI::CreateFromWindow(4, painter.hwnd(), device_.Get());
  ASSERT_FALSE(session_->IsNull());
  // Without a DC bitmap GDI takes the window's rectangle; the painted client area is at its top left.
  target_ = testsupport::MakeClientTexture(device_.Get(), kW, kH);
  session_->SetTargetTexture(target_.Get());
  session_->StartCapture(false);
  ASSERT_TRUE(CopiedOnce());
  const auto got = Texture();
  const auto want = WindowContent::makePattern(kClientW, kClientH, 33).bgra;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kW) * kH * 4);
  for (int y = 0; y < kClientH; ++y)
    ASSERT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(y) * kClientW * 4,
                           want.begin() + static_cast<std::ptrdiff_t>(y + 1) * kClientW * 4,
                           got.begin() + static_cast<std::ptrdiff_t>(y) * kW * 4))
        << "row " << y;
  // Destroyed in its own process: no frame any more.
  ASSERT_TRUE(painter.Command("destroy"));
  EXPECT_TRUE(Eventually([&] { return !w32::IsWindow(painter.hwnd()); }));
  const int before = copies_.load();
  for (int i = 0; i < 5; ++i) pf::ProcessCapturingInstances();
  EXPECT_LE(copies_.load(), before + 1);
}

}  // namespace
