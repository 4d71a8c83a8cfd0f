// What a program's windows hear when the shared topology changes: WM_DISPLAYCHANGE with the new
// bit depth and primary size, WM_DPICHANGED to a per-monitor-aware window whose monitor's scale
// changed, and the closing of a monitor's capture items when it leaves.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/display.h"
#include "w32/module.h"
#include "w32/thread.h"
#include "w32/wgc.h"
#include "w32/winrt.h"
#include "w32/window.h"

namespace {

using namespace w32;
namespace cd = w32::ctl::display;

struct Heard {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  RECT suggested;
};

std::mutex g_mutex;
std::vector<Heard> g_heard;

LRESULT CALLBACK Record(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DISPLAYCHANGE || msg == WM_DPICHANGED) {
    std::lock_guard lk(g_mutex);
    g_heard.push_back({h, msg, w, l, msg == WM_DPICHANGED ? *reinterpret_cast<const RECT*>(l) : RECT{}});
  }
  return DefWindowProcW(h, msg, w, l);
}

std::vector<Heard> HeardBy(HWND h, UINT msg) {
  std::lock_guard lk(g_mutex);
  std::vector<Heard> out;
  for (const auto& e : g_heard)
    if (e.hwnd == h && e.msg == msg) out.push_back(e);
  return out;
}

// Two windows on the panel, one per-monitor aware and one not, on a thread that pumps.
class DisplayChange : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_mutex);
      g_heard.clear();
    }
    cd::SeedExternalMonitor("Left", "DEL41A8", {1280, 720, 60}, true, 0x1101);  // 1920 × 1080 as well
    thread_ = std::thread([this] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = Record;
      wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
      wc.lpszClassName = u"DisplayChangeTest";
      RegisterClassExW(&wc);
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      aware_ = CreateWindowExW(0, u"DisplayChangeTest", u"aware", WS_OVERLAPPEDWINDOW, 100, 100, 800, 600, nullptr,
                               nullptr, wc.hInstance, nullptr);
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_UNAWARE);
      unaware_ = CreateWindowExW(0, u"DisplayChangeTest", u"unaware", WS_OVERLAPPEDWINDOW, 200, 200, 400, 300,
                                 nullptr, nullptr, wc.hInstance, nullptr);
      tid_ = GetCurrentThreadId();
      MSG m{};
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      DestroyWindow(aware_);
      DestroyWindow(unaware_);
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return tid_.load() != 0; }));
  }
  void TearDown() override {
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }

  testsupport::ScopedSimRoot root_;
  std::thread thread_;
  // A 2560×1440 monitor on the right of the panel, active at once.
  static void AddRightMonitor() {
    cd::MonitorSpec right;
    right.adapter = cd::kGpuLuid;
    right.targetId = 0x1102;
    right.edid = cd::MakeEdid("DEL41A9", "Right", 60, 34);
    right.modes = {{2560, 1440, 60}};
    right.active = true;
    cd::AddMonitor(right);
  }

  std::atomic<DWORD> tid_{0};
  HWND aware_ = nullptr;
  HWND unaware_ = nullptr;
};

TEST_F(DisplayChange, EveryAppliedChangeReachesTheTopLevelWindows) {
  // A monitor arrives on the right: both windows hear the bit depth and the primary's size.
  AddRightMonitor();
  for (HWND h : {aware_, unaware_}) {
    ASSERT_TRUE(testsupport::Eventually([&] { return HeardBy(h, WM_DISPLAYCHANGE).size() == 1; }));
    const auto e = HeardBy(h, WM_DISPLAYCHANGE)[0];
    EXPECT_EQ(e.wParam, 32u);
    EXPECT_EQ(e.lParam, static_cast<LPARAM>((720 << 16) | 1280));
  }

  // The primary changes its mode: the new size.
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmPelsWidth = 1920;
  dm.dmPelsHeight = 1080;
  dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  const std::u16string left = [] {
    const std::string n = cd::GdiNameOf(cd::kGpuLuid, 0x1101);
    return std::u16string(n.begin(), n.end());
  }();
  ASSERT_EQ(ChangeDisplaySettingsExW(left.c_str(), &dm, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  ASSERT_TRUE(testsupport::Eventually([&] { return HeardBy(aware_, WM_DISPLAYCHANGE).size() == 2; }));
  EXPECT_EQ(HeardBy(aware_, WM_DISPLAYCHANGE)[1].lParam, static_cast<LPARAM>((1080 << 16) | 1920));

  // The scale of the windows' monitor goes to 150 %: only the aware window hears its new DPI,
  // with a rectangle that keeps its corner; a scale change moves no monitor.
  const LUID adapter = cd::kGpuLuid;
  DISPLAYCONFIG_SOURCE_DPI_SCALE_SET set{};
  set.header.type = DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE;
  set.header.size = sizeof set;
  set.header.adapterId = adapter;
  set.header.id = 0;  // the first source of the adapter, the left monitor's
  set.scaleRel = 2;   // 100 → 150
  ASSERT_EQ(DisplayConfigSetDeviceInfo(&set.header), ERROR_SUCCESS);
  ASSERT_TRUE(testsupport::Eventually([&] { return HeardBy(aware_, WM_DPICHANGED).size() == 1; }));
  const auto dpi = HeardBy(aware_, WM_DPICHANGED)[0];
  EXPECT_EQ(dpi.wParam, static_cast<WPARAM>((144 << 16) | 144));
  EXPECT_EQ(dpi.suggested.left, 100);
  EXPECT_EQ(dpi.suggested.top, 100);
  EXPECT_EQ(dpi.suggested.right - dpi.suggested.left, 1200);
  EXPECT_EQ(dpi.suggested.bottom - dpi.suggested.top, 900);
  // A later change that moves monitors shows whether anything else was heard meanwhile.
  ASSERT_TRUE(cd::RemoveMonitor(cd::kGpuLuid, 0x1102));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return HeardBy(unaware_, WM_DISPLAYCHANGE).size() == 3 && HeardBy(aware_, WM_DISPLAYCHANGE).size() == 3;
  }));
  EXPECT_TRUE(HeardBy(unaware_, WM_DPICHANGED).empty());
  EXPECT_EQ(HeardBy(aware_, WM_DPICHANGED).size(), 1u);
}

// A window made right after a scale change, at the new scale, hears only the changes after it.
TEST_F(DisplayChange, AWindowMadeAfterAChangeIsNotToldOfIt) {
  DISPLAYCONFIG_SOURCE_DPI_SCALE_SET set{};
  set.header.type = DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE;
  set.header.size = sizeof set;
  set.header.adapterId = cd::kGpuLuid;
  set.header.id = 0;
  set.scaleRel = 2;  // 100 → 150
  ASSERT_EQ(DisplayConfigSetDeviceInfo(&set.header), ERROR_SUCCESS);
  std::atomic<HWND> later{nullptr};
  std::atomic<DWORD> tid{0};
  std::thread t([&] {
    SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    later = CreateWindowExW(0, u"DisplayChangeTest", u"later", WS_OVERLAPPEDWINDOW, 120, 120, 800, 600, nullptr,
                            nullptr, reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr)), nullptr);
    tid = GetCurrentThreadId();
    MSG m{};
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(later);
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return tid.load() != 0; }));
  ASSERT_NE(later.load(), nullptr);
  ASSERT_TRUE(testsupport::Eventually([&] { return HeardBy(aware_, WM_DPICHANGED).size() == 1; }));
  // A change after it that moves monitors: once the new window has heard that, it has heard all.
  AddRightMonitor();
  EXPECT_TRUE(testsupport::Eventually([&] { return HeardBy(later, WM_DISPLAYCHANGE).size() == 1; }));
  EXPECT_TRUE(HeardBy(later, WM_DPICHANGED).empty());
  EXPECT_EQ(HeardBy(aware_, WM_DPICHANGED).size(), 1u);
  PostThreadMessageW(tid, WM_QUIT, 0, 0);
  t.join();
}

TEST_F(DisplayChange, AMonitorThatLeavesClosesItsCaptureItems) {
  AddRightMonitor();
  POINT p{1500, 10};
  HMONITOR gone = MonitorFromPoint(p, MONITOR_DEFAULTTONULL);
  HMONITOR stays = MonitorFromWindow(aware_, MONITOR_DEFAULTTONEAREST);
  ASSERT_NE(gone, nullptr);
  wgc::IGraphicsCaptureItemInterop* interop = nullptr;
  ASSERT_EQ(wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                      iid_of<wgc::IGraphicsCaptureItemInterop>(), reinterpret_cast<void**>(&interop)),
            S_OK);
  wgc::GraphicsCaptureItem a = nullptr, b = nullptr;
  ASSERT_EQ(interop->CreateForMonitor(gone, &a), S_OK);
  ASSERT_EQ(interop->CreateForMonitor(stays, &b), S_OK);
  interop->Release();
  std::atomic<int> closedA{0}, closedB{0};
  a.Closed([&] { ++closedA; });
  b.Closed([&] { ++closedB; });
  ASSERT_TRUE(cd::RemoveMonitor(cd::kGpuLuid, 0x1102));
  EXPECT_TRUE(testsupport::Eventually([&] { return closedA.load() == 1; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return HeardBy(aware_, WM_DISPLAYCHANGE).size() == 2; }));
  EXPECT_EQ(closedB.load(), 0);
}

}  // namespace
