// End to end: pixels painted into a stand-in window reach the client's
// texture through the render event of the plug-in.
#include <gtest/gtest.h>

#include <thread>

#include "capture/gdi_session.h"
#include "capture/wgc_session.h"
#include "kernel/components.h"
#include "plugin/instance.h"
#include "plugin/plugin_exports.h"
#include "paneforge/paneforge.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/window.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
using w32::ctl::Clock;
using w32::ctl::WindowContent;

namespace {

class QuietWindowManager : public pf::WindowManagerComponent {
 public:
  void Initialize(const std::u16string&, bool, bool, bool) override {}
  void StartWindowHandleListThread() override {}
  void CopyUploadedIcons() override {}
  nlohmann::json WindowsToJson() override { return nlohmann::json::array(); }
};

class CaptureRenderEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::manual(1h);
    pf::ResetCaptureStateForTesting();
    w32::ctl::display::SeedLaptop();
    ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                     w32::D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, nullptr),
              w32::S_OK);
    auto f = pf::ProductComponents();
    f.virtualDisplay = {};  // the first phase fails at once; the engine stays present
    f.windowManager = [](pf::EngineHost&, bool) { return std::make_unique<QuietWindowManager>(); };
    pf::SetComponentFactory(f);
    PaneforgeParams p = PaneforgeParamsDefaults();
    PFInitialize("", &p);
    w32::ctl::MessageBoxes::clear();
    ASSERT_TRUE(RurInitializeWindowManager());
    w32::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = w32::DefWindowProcW;
    wc.lpszClassName = u"CaptureRenderEventTest";
    w32::RegisterClassExW(&wc);
    hwnd_ = w32::CreateWindowExW(0, u"CaptureRenderEventTest", u"painted", w32::WS_OVERLAPPEDWINDOW, 0, 0, 32, 16,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd_);
    WindowContent::pattern(hwnd_, 32, 16, 77);
  }
  void TearDown() override {
    if (session_) session_->Finalize();
    session_.reset();
    w32::ctl::Wgc::waitIdle();
    PFFinalize();
    pf::SetComponentFactory(pf::ProductComponents());
    if (hwnd_) w32::DestroyWindow(hwnd_);
    WindowContent::clear();
    pf::ResetCaptureStateForTesting();
    Clock::real();
  }
  w32::ComPtr<w32::ID3D11Texture2D> Texture() {
    w32::D3D11_TEXTURE2D_DESC d{};
    d.Width = 32;
    d.Height = 16;
    d.MipLevels = d.ArraySize = 1;
    d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    w32::ComPtr<w32::ID3D11Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, t.GetAddressOf()), w32::S_OK);
    return t;
  }
  void RenderEvent() { RurGetRenderEventFunc()(1); }

  testsupport::ScopedSimRoot root_;
  w32::ComPtr<w32::ID3D11Device> device_;
  w32::HWND hwnd_ = nullptr;
  std::shared_ptr<pf::WindowCaptureSessionBase> session_;
};

TEST_F(CaptureRenderEvent, GdiWindowPixelsArriveAfterARenderEvent) {
  session_ = pf::WindowCaptureSessionGDI::CreateFromWindow(1, hwnd_, device_.Get());
  auto tex = Texture();
  session_->SetTargetTexture(tex.Get());
  session_->StartCapture(false);
  // Let the capture thread make a pass.
  testsupport::WaitForClockWaiter("CreateFromWindow Capture");
  Clock::advance(10ms);
  RenderEvent();
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), WindowContent::makePattern(32, 16, 77).bgra);
  EXPECT_EQ(pf::GetCaptureMetrics().copiesTotal.load(), 1);
}

TEST_F(CaptureRenderEvent, WgcWindowPixelsArriveThroughRurProcessCaptureSessions) {
  session_ = pf::WindowCaptureSessionWGC::CreateFromWindow(2, hwnd_, device_.Get());
  ASSERT_FALSE(session_->IsNull());
  auto tex = Texture();
  session_->SetTargetTexture(tex.Get());
  session_->StartCapture(false);
  ASSERT_EQ(w32::ctl::Wgc::present(hwnd_), 1);
  ASSERT_TRUE(w32::ctl::Wgc::waitIdle());
  RurProcessCaptureSessions();
  EXPECT_EQ(w32::ctl::D3D11::ReadTexture(tex.Get()), WindowContent::makePattern(32, 16, 77).bgra);
}

}  // namespace
