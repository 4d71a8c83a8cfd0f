#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "debug_print.h"
#include "monitor_list.h"
#include "sample_window.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/composition.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/msgbox.h"
#include "w32/window.h"

namespace {

using namespace w32;
namespace cd = w32::ctl::display;
using Clock = std::chrono::steady_clock;

// Polls with a real-time guard: the app runs on its own thread.
bool Eventually(const std::function<bool()>& ok, std::chrono::seconds guard = std::chrono::seconds(20)) {
  for (auto until = Clock::now() + guard; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    if (ok()) return true;
  return ok();
}

std::u16string Title(HWND h) {
  char16_t buf[600] = {};
  GetWindowTextW(h, buf, 600);
  return buf;
}

std::string GdiName(const LUID& a, UINT32 t) { return cd::GdiNameOf(a, t); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

HMONITOR MonitorAt(int x, int y) { return MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST); }

// The app's swap chain, from the composition tree (null while nothing is captured).
IDXGISwapChain1* CurrentSwapChain() {
  auto targets = ctl::Composition::targets();
  if (targets.empty()) return nullptr;
  const auto& root = targets[0]["root"];
  if (!root.contains("children")) return nullptr;
  const auto& appRoot = root["children"][0];
  if (!appRoot.contains("children")) return nullptr;
  const auto& sprite = appRoot["children"][0];
  if (!sprite.contains("brush") || !sprite["brush"].contains("surface")) return nullptr;
  return reinterpret_cast<IDXGISwapChain1*>(sprite["brush"]["surface"]["swapChain"].get<std::uintptr_t>());
}

bool HasLine(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Files::debugOutput();
    ctl::Wgc::reset();
    // The monitor's frames are the test's own: none follow the composition by themselves.
    ctl::Wgc::followContent(false);
    ctl::Composition::reset();
    ctl::MessageBoxes::clear();
  }
  void TearDown() override {
    if (app_.joinable()) {
      if (HWND h = Window()) PostMessageW(h, WM_CLOSE, 0, 0);
      app_.join();
    }
    ctl::Inject::clear();
    ctl::D3D11::ClearFailures();
    ctl::Wgc::reset();
  }
  // The primary 1920 x 1080 monitor at 0, 0 and a second one right of it.
  void TwoMonitors(int dpi = 100) {
    cd::MonitorSpec a;
    a.adapter = cd::kGpuLuid;
    a.targetId = 1;
    a.edid = cd::MakeEdid("DEL41A8", "Left", 60, 34);
    a.modes = {{1920, 1080, 60}};
    a.active = true;
    a.position = POINT{0, 0};
    a.dpiRecommendedPercent = dpi;
    cd::AddAdapter({cd::kGpuLuid, "GPU", "PCI\\VEN_10DE&DEV_1234&SUBSYS_00000000&REV_01", 4});
    cd::AddMonitor(a);
    cd::MonitorSpec b = a;
    b.targetId = 2;
    b.edid = cd::MakeEdid("DEL41A9", "Right", 60, 34);
    b.modes = {{2560, 1440, 60}};
    b.position = POINT{1920, 0};
    b.dpiRecommendedPercent = 100;
    cd::AddMonitor(b);
    first_ = Wide(GdiName(cd::kGpuLuid, 1));
    second_ = Wide(GdiName(cd::kGpuLuid, 2));
  }
  void Start(const std::u16string& cmd = u"VirelithDesktopApp.exe") {
    app_ = std::thread([this, cmd] { exit_ = DesktopApp::Run(cmd); });
    ASSERT_TRUE(Eventually([&] { return Window() != nullptr; }));
  }
  HWND Window() const { return FindWindowW(DesktopApp::kClassName, nullptr); }
  int Stop() {
    PostMessageW(Window(), WM_CLOSE, 0, 0);
    app_.join();
    return exit_;
  }

  testsupport::ScopedSimRoot root_;
  std::thread app_;
  int exit_ = -1;
  std::u16string first_, second_;
};

TEST_F(DesktopAppTest, WindowIdentityAndTheFirstMonitorMirroredWithoutPause) {
  TwoMonitors();
  Start();
  HWND h = Window();
  char16_t cls[64] = {};
  EXPECT_EQ(GetClassNameW(h, cls, 64), 19);
  EXPECT_EQ(std::u16string(cls), u"Virelith.DesktopApp");
  EXPECT_TRUE(Eventually([&] { return GetPropW(h, u"DesktopAppSpecialPosition") == reinterpret_cast<HANDLE>(1); }));
  EXPECT_TRUE(Eventually([&] { return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }));
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Virelith Desktop App - " + first_; }));
  // The compositor tree: a top-most target whose root holds the app's root and its sprite.
  ASSERT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  auto targets = ctl::Composition::targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["hwnd"].get<std::uintptr_t>(), reinterpret_cast<std::uintptr_t>(h));
  EXPECT_TRUE(targets[0]["isTopmost"].get<bool>());
  const auto& sprite = targets[0]["root"]["children"][0]["children"][0];
  EXPECT_EQ(sprite["kind"], "SpriteVisual");
  EXPECT_EQ(sprite["anchorPoint"], nlohmann::json({0.5, 0.5}));
  EXPECT_EQ(sprite["brush"]["stretch"], 2);
  ASSERT_NE(CurrentSwapChain(), nullptr);
  // On its own monitor and moved back and forth, an unnamed capture never pauses.
  SetWindowPos(h, nullptr, 2000, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(h, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Eventually([&] { return ctl::Wgc::liveCounts().sessions == 1; }));
  EXPECT_EQ(Stop(), 0);
  auto out = ctl::Files::debugOutput();
  for (const auto& l : out) EXPECT_EQ(l.find("pausing"), std::string::npos) << l;
  EXPECT_EQ(ctl::Wgc::liveCounts().sessions, 0);
}

TEST_F(DesktopAppTest, NamedMonitorPausesWhileTheWindowSitsOnIt) {
  TwoMonitors();
  Start(u"VirelithDesktopApp.exe " + first_);
  HWND h = Window();
  // Opened on the named monitor: nothing captured, the requested name in the title.
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Virelith Desktop App - " + first_ && !CurrentSwapChain(); }));
  EXPECT_TRUE(Eventually([&] { return ctl::Wgc::liveCounts().sessions == 0; }));
  // Moved to the other monitor (as another program would): the capture starts.
  SetWindowPos(h, nullptr, 2200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  // And back: paused again.
  SetWindowPos(h, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Eventually([&] { return CurrentSwapChain() == nullptr; }));
  EXPECT_EQ(Stop(), 0);
  auto out = ctl::Files::debugOutput();
  EXPECT_TRUE(HasLine(out, "SampleWindow: window is on captured monitor '" + GdiName(cd::kGpuLuid, 1) +
                               "'; deferring capture start\n"));
  EXPECT_TRUE(HasLine(out, "SampleWindow: resuming capture; window moved off captured monitor\n"));
  EXPECT_TRUE(HasLine(out, "SampleWindow: pausing capture; window is on captured monitor\n"));
}

TEST_F(DesktopAppTest, UnknownNameKeepsTheFirstMonitorAndAllDisplaysIsLast) {
  TwoMonitors();
  Start(u"VirelithDesktopApp.exe NoSuchDisplay");
  HWND h = Window();
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Virelith Desktop App - " + first_; }));
  EXPECT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  EXPECT_EQ(Stop(), 0);
  auto out = ctl::Files::debugOutput();
  EXPECT_TRUE(HasLine(out, "SampleWindow: no monitor matched display name 'NoSuchDisplay'\n"));
  EXPECT_TRUE(HasLine(out, "Monitor 2: All Displays\n"));
  EXPECT_FALSE(HasLine(out, "Monitor 3: All Displays\n"));
}

TEST_F(DesktopAppTest, WithoutTheContractThereIsNoAllDisplaysEntry) {
  TwoMonitors();
  ctl::Composition::setApiContract(u"Windows.Foundation.UniversalApiContract", true, 8);
  Start(u"VirelithDesktopApp.exe \"All Displays\"");
  HWND h = Window();
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Virelith Desktop App - " + first_; }));
  EXPECT_EQ(Stop(), 0);
  auto out = ctl::Files::debugOutput();
  EXPECT_TRUE(HasLine(out, "SampleWindow: no monitor matched display name 'All Displays'\n"));
  EXPECT_FALSE(HasLine(out, "Monitor 2: All Displays\n"));
}

TEST_F(DesktopAppTest, MonitorListRefreshAndAllDisplays) {
  TwoMonitors();
  {
    DesktopApp::MonitorList withAll(true), without(false);
    auto e = withAll.Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].handle, nullptr);
    EXPECT_EQ(e[2].name, u"All Displays");
    EXPECT_EQ(without.Entries().size(), 2u);
  }
  cd::RemoveMonitor(cd::kGpuLuid, 2);
  EXPECT_EQ(DesktopApp::MonitorList(true).Entries().size(), 1u);  // one monitor: no "All Displays"

  // Survivors stay in place; new monitors come last in ascending handle order.
  DesktopApp::MonitorList list(false);
  auto before = list.Entries();
  ASSERT_EQ(before.size(), 1u);
  cd::MonitorSpec c;
  c.adapter = cd::kGpuLuid;
  c.edid = cd::MakeEdid("DEL41B0", "C", 60, 34);
  c.modes = {{1280, 720, 60}};
  c.active = true;
  for (UINT32 id : {7u, 8u}) {
    c.targetId = id;
    cd::AddMonitor(c);
  }
  list.Refresh();
  auto after = list.Entries();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].handle, before[0].handle);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(after[1].handle), reinterpret_cast<std::uintptr_t>(after[2].handle));
  cd::RemoveMonitor(cd::kGpuLuid, 1);
  list.Refresh();
  after = list.Entries();
  ASSERT_EQ(after.size(), 2u);
}

TEST_F(DesktopAppTest, ClientSizeFollowsTheItemAtTheWindowsDpi) {
  struct Case {
    int scale;
    LONG width, height;
  };
  for (Case c : {Case{100, 1200, 675}, Case{150, 1800, 1012}}) {
    SCOPED_TRACE(c.scale);
    cd::Reset();
    TwoMonitors(c.scale);
    Start();
    HWND h = Window();
    RECT client{};
    EXPECT_TRUE(Eventually([&] {
      GetClientRect(h, &client);
      return client.right == c.width && client.bottom == c.height;
    })) << client.right << " x " << client.bottom;
    EXPECT_EQ(Stop(), 0);
  }
}

TEST_F(DesktopAppTest, SizingKeepsTheAspectRatio) {
  TwoMonitors();
  Start();
  HWND h = Window();
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const LONG fw = frame.right - frame.left, fh = frame.bottom - frame.top;
  // The right edge with a proposed client width of 1600: a client height of 900.
  RECT r{100, 100, 100 + 1600 + fw, 100 + 500};
  EXPECT_EQ(SendMessageW(h, WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&r)), TRUE);
  EXPECT_EQ(r.bottom - r.top - fh, 900);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 100);
  // The top-left corner: the bottom-right corner stays.
  RECT c{50, 60, 50 + 800 + fw, 60 + 300};
  const LONG right = c.right, bottom = c.bottom;
  EXPECT_EQ(SendMessageW(h, WM_SIZING, WMSZ_TOPLEFT, reinterpret_cast<LPARAM>(&c)), TRUE);
  EXPECT_EQ(c.right, right);
  EXPECT_EQ(c.bottom, bottom);
  EXPECT_EQ(c.bottom - c.top - fh, 450);
  // The bottom edge: the width follows the height.
  RECT b{0, 0, 300, 0 + 540 + fh};
  EXPECT_EQ(SendMessageW(h, WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<LPARAM>(&b)), TRUE);
  EXPECT_EQ(b.right - b.left - fw, 960);
  // A DPI change moves the window to the suggested rectangle.
  RECT suggested{2000, 40, 2000 + 1000, 40 + 600};
  EXPECT_EQ(SendMessageW(h, WM_DPICHANGED, 0x00900090, reinterpret_cast<LPARAM>(&suggested)), 0);
  RECT now{};
  GetWindowRect(h, &now);
  EXPECT_EQ(now, suggested);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopAppTest, FramesArriveInTheBackBufferAndASizeChangeResizes) {
  TwoMonitors();
  Start();
  ASSERT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  IDXGISwapChain1* chain = CurrentSwapChain();
  HMONITOR mon = MonitorAt(10, 10);
  auto frame = ctl::WindowContent::makePattern(1920, 1080, 7);
  ASSERT_EQ(ctl::Wgc::presentMonitor(mon, {frame}), 1);
  ASSERT_TRUE(Eventually([&] {
    auto rec = ctl::D3D11::SwapChain(chain);
    return rec && !rec->presents.empty();
  }));
  auto rec = *ctl::D3D11::SwapChain(chain);
  EXPECT_EQ(rec.presents[0], (std::pair<UINT, UINT>{1, 0}));
  EXPECT_EQ(rec.lastPresented, frame.bgra);
  EXPECT_EQ(rec.desc.BufferCount, 2u);
  EXPECT_EQ(rec.desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(rec.desc.AlphaMode, DXGI_ALPHA_MODE_PREMULTIPLIED);
  EXPECT_EQ(rec.desc.SwapEffect, DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL);

  // The content grows: buffers resized, the pool recreated after the present, no box.
  auto big = ctl::WindowContent::makePattern(1280, 720, 9);
  ASSERT_EQ(ctl::Wgc::presentMonitor(mon, {big, wgc::SizeInt32{1280, 720}}), 1);
  ASSERT_TRUE(Eventually([&] {
    auto r = ctl::D3D11::SwapChain(chain);
    return r && r->presents.size() == 2;
  }));
  rec = *ctl::D3D11::SwapChain(chain);
  ASSERT_EQ(rec.resizes.size(), 1u);
  EXPECT_EQ(rec.resizes[0].BufferCount, 2u);
  EXPECT_EQ(rec.resizes[0].Width, 1280u);
  EXPECT_EQ(rec.resizes[0].Height, 720u);
  EXPECT_EQ(rec.resizes[0].Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_TRUE(Eventually([&] {
    auto sizes = ctl::Wgc::poolSizes();
    return !sizes.empty() && sizes.back() == (wgc::SizeInt32{1280, 720});
  }));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(ctl::MessageBoxes::journal().empty());
  EXPECT_TRUE(HasLine(ctl::Files::debugOutput(), "size = 1280 x 720"));
}

// What the window shows is its visual tree: the presented frame, stretched uniformly and centred
// over the client area; any process reads it as the window's content.
TEST_F(DesktopAppTest, TheWindowsContentIsThePresentedFrame) {
  TwoMonitors();
  Start();
  ASSERT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  HMONITOR mon = MonitorAt(10, 10);
  auto frame = ctl::WindowContent::makeFill(1920, 1080, 0xFF336699);
  for (int y = 520; y < 560; ++y)
    for (int x = 0; x < 960; ++x)
      std::memcpy(frame.bgra.data() + (static_cast<std::size_t>(y) * 1920 + x) * 4, "\x11\x22\x33\xff", 4);
  ASSERT_EQ(ctl::Wgc::presentMonitor(mon, {frame}), 1);
  RECT client{};
  std::optional<ctl::Image> shown;
  ASSERT_TRUE(Eventually([&] {
    shown = ctl::WindowContent::get(Window());
    GetClientRect(Window(), &client);
    return shown && shown->width == client.right && shown->height == client.bottom &&
           shown->at(client.right / 2, client.bottom / 4) == 0xFF336699u;
  }));
  // The band of the frame's rows 520 to 560, left half, lands on the window's middle row, left of the centre.
  const int row = static_cast<int>(540.0 * client.bottom / 1080.0);
  EXPECT_EQ(shown->at(client.right / 4, row), 0xFF332211u);
  EXPECT_EQ(shown->at(client.right * 3 / 4, row), 0xFF336699u);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopAppTest, RenumberedHandlesKeepTheCapturedDisplayByName) {
  TwoMonitors();
  Start(u"VirelithDesktopApp.exe " + second_);
  HWND h = Window();
  ASSERT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  cd::RenumberMonitorHandles();
  SendMessageW(h, WM_DISPLAYCHANGE, 32, 0);
  // The stored monitor is the renumbered one: sitting on it pauses the capture.
  SetWindowPos(h, nullptr, 2200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The display change may drop the swap chain for a moment on its own: the pause is its line.
  EXPECT_TRUE(Eventually([&] {
    return HasLine(ctl::Files::debugOutput(), "SampleWindow: pausing capture; window is on captured monitor\n");
  }));
  EXPECT_TRUE(Eventually([&] { return CurrentSwapChain() == nullptr; }));
  EXPECT_EQ(Stop(), 0);
  auto out = ctl::Files::debugOutput();
  for (const auto& l : out) EXPECT_EQ(l.find("no longer present"), std::string::npos) << l;
}

TEST_F(DesktopAppTest, RemovedMonitorResetsTheTitle) {
  TwoMonitors();
  Start(u"VirelithDesktopApp.exe " + second_);
  HWND h = Window();
  ASSERT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr && Title(h) == u"Virelith Desktop App - " + second_; }));
  HMONITOR gone = MonitorAt(2200, 10);
  cd::RemoveMonitor(cd::kGpuLuid, 2);
  ctl::Wgc::closeMonitorItems(gone);
  SendMessageW(h, WM_DISPLAYCHANGE, 32, 0);
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Virelith Desktop App" && CurrentSwapChain() == nullptr; }));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(HasLine(ctl::Files::debugOutput(), "SampleWindow: captured display '" + std::string(second_.begin(), second_.end()) +
                                                     "' no longer present after topology change\n"));
}

TEST_F(DesktopAppTest, UnsupportedCaptureShowsTheBoxAndExitsWithOne) {
  TwoMonitors();
  ctl::Wgc::setSupported(false);
  int code = -1;
  std::thread([&] { code = DesktopApp::Run(u"VirelithDesktopApp.exe"); }).join();
  EXPECT_EQ(code, 1);
  auto boxes = ctl::MessageBoxes::journal();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Screen capture is not supported on this device for this release of Windows!");
  EXPECT_EQ(boxes[0].caption, u"Virelith Desktop App");
  EXPECT_EQ(boxes[0].flags, MB_ICONERROR);
}

TEST_F(DesktopAppTest, RefusedHardwareDriverFallsBackToWarp) {
  TwoMonitors();
  ctl::D3D11::Fail("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED, 1, 0, "HARDWARE");
  Start();
  EXPECT_TRUE(Eventually([&] { return CurrentSwapChain() != nullptr; }));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(ctl::MessageBoxes::journal().empty());
}

TEST(DebugPrint, LongNamesAreCutAtTheBuffer) {
  ctl::Files::debugOutput();
  std::u16string name(1000, u'x');
  DesktopApp::DebugPrint(u"SampleWindow: no monitor matched display name '%s'\n", name.c_str());
  DesktopApp::DebugPrint(u"Monitor %d: %s\n", -12, u"\\\\.\\DISPLAY1");
  DesktopApp::DebugPrint(u"%s", static_cast<const char16_t*>(nullptr));
  auto out = ctl::Files::debugOutput();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 511u);
  EXPECT_EQ(out[0].rfind("SampleWindow: no monitor matched display name 'xxx", 0), 0u);
  EXPECT_EQ(out[1], "Monitor -12: \\\\.\\DISPLAY1\n");
  EXPECT_EQ(out[2], "(null)");
}

}  // namespace
