// A program's own windows: WM_PAINT with BeginPaint/EndPaint drawing into the window's content,
// device-dependent bitmaps from DIB pixels, frames and window DPI, the DPI-context calls.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window_content.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/gdi.h"
#include "w32/window.h"

using namespace w32;

namespace {

LRESULT Paints(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_PAINT) return DefWindowProcW(h, m, w, l);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(h, &ps);
  HDC mem = CreateCompatibleDC(dc);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<std::uint32_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
  HBITMAP bmp = CreateDIBitmap(dc, &bi.bmiHeader, CBM_INIT, px.data(), &bi, DIB_RGB_COLORS);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(dc, 0, 0, 4, 2, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(h, &ps);
  return 0;
}

class Paint : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Paints;
    wc.lpszClassName = u"PaintTest";
    RegisterClassExW(&wc);
  }
  void TearDown() override {
    ctl::Inject::clear();
    ctl::WindowContent::clear();
  }
  testsupport::ScopedSimRoot root_;
};

// Everything waiting in this thread's queue, without blocking.
std::vector<UINT> Drain() {
  std::vector<UINT> got;
  MSG m{};
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    got.push_back(m.message);
    DispatchMessageW(&m);
  }
  return got;
}

TEST_F(Paint, ShownWindowsPaintOnceIntoTheirContent) {
  auto counts = ctl::Gdi::liveCounts();
  HWND h = CreateWindowExW(0, u"PaintTest", u"p", WS_POPUP | WS_VISIBLE, 10, 20, 4, 2, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(h);
  EXPECT_EQ(Drain(), std::vector<UINT>{WM_PAINT});
  EXPECT_TRUE(Drain().empty());  // validated by BeginPaint
  auto shown = ctl::WindowContent::get(h);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 4);
  EXPECT_EQ(shown->at(3, 1) & 0xFFFFFF, 8u);
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{10, 20, 14, 22}));  // painting leaves the rectangle alone
  // Hidden and shown again: one more WM_PAINT; a window that never shows gets none.
  ShowWindow(h, SW_HIDE);
  ShowWindow(h, SW_SHOWNORMAL);
  EXPECT_EQ(Drain(), std::vector<UINT>{WM_PAINT});
  HWND hidden = CreateWindowExW(0, u"PaintTest", u"q", WS_POPUP, 0, 0, 4, 2, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(Drain().empty());
  // A posted message comes before the paint; the quit message too.
  ShowWindow(hidden, SW_SHOWNORMAL);
  PostMessageW(hidden, WM_USER, 0, 0);
  EXPECT_EQ(Drain(), (std::vector<UINT>{WM_USER, WM_PAINT}));
  DestroyWindow(h);
  DestroyWindow(hidden);
  EXPECT_EQ(ctl::Gdi::liveCounts().bitmaps, counts.bitmaps);
  EXPECT_EQ(ctl::Gdi::liveCounts().dcs, counts.dcs);
}

TEST_F(Paint, CreateDIBitmapReadsPaddedRowsInBothOrders) {
  // 1366 pixels of 3 bytes: 4,098 bytes a row, padded to 4,100.
  const int w = 1366, h = 3;
  const std::size_t stride = 4100;
  std::vector<std::uint8_t> bits(stride * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = bits.data() + y * stride + x * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x >> 8);
    }
  for (bool topDown : {true, false}) {
    SCOPED_TRACE(topDown);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, topDown ? -h : h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    HBITMAP b = CreateDIBitmap(GetDC(nullptr), &bi.bmiHeader, CBM_INIT, bits.data(), &bi, DIB_RGB_COLORS);
    ASSERT_TRUE(b);
    int rw = 0, rh = 0;
    auto px = ctl::Gdi::readBitmap(b, &rw, &rh);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    for (int y = 0; y < h; ++y)
      for (int x : {0, 1, 700, 1365}) {
        const std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        int row = topDown ? y : h - 1 - y;
        EXPECT_EQ(p[0], static_cast<std::uint8_t>(x));
        EXPECT_EQ(p[1], static_cast<std::uint8_t>(row));
        EXPECT_EQ(p[2], static_cast<std::uint8_t>(x >> 8));
      }
    EXPECT_TRUE(DeleteObject(b));
  }
  struct Bad {
    WORD planes, bits;
    DWORD compression;
  };
  for (Bad bad : {Bad{1, 16, BI_RGB}, Bad{2, 24, BI_RGB}, Bad{1, 24, 1}}) {
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, -4, bad.planes, bad.bits, bad.compression, 0, 0, 0, 0, 0};
    EXPECT_FALSE(CreateDIBitmap(nullptr, &bi.bmiHeader, CBM_INIT, bits.data(), &bi, DIB_RGB_COLORS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Paint, FramesAndWindowDpi) {
  struct Case {
    DWORD style;
    BOOL menu;
    RECT out;
  };
  for (Case c : {Case{WS_OVERLAPPEDWINDOW, FALSE, {-8, -31, 108, 58}}, Case{WS_POPUP, FALSE, {0, 0, 100, 50}},
                 Case{WS_CAPTION, TRUE, {-3, -46, 103, 53}}, Case{WS_POPUP | WS_BORDER, FALSE, {-1, -1, 101, 51}}}) {
    RECT r{0, 0, 100, 50};
    ASSERT_TRUE(AdjustWindowRectEx(&r, c.style, c.menu, 0));
    EXPECT_EQ(r, c.out) << c.style;
  }
  namespace cd = ctl::display;
  cd::SeedLaptop({1920, 1200, 60}, 150);
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HWND aware = CreateWindowExW(0, u"PaintTest", u"a", WS_OVERLAPPEDWINDOW, 0, 0, 816, 639, nullptr, nullptr, nullptr, nullptr);
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_UNAWARE);
  HWND unaware = CreateWindowExW(0, u"PaintTest", u"u", WS_OVERLAPPEDWINDOW, 0, 0, 816, 639, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(GetDpiForWindow(aware), 144u);
  EXPECT_EQ(GetDpiForWindow(unaware), 96u);
  EXPECT_EQ(GetDpiForWindow(nullptr), 0u);
  RECT client{};
  ASSERT_TRUE(GetClientRect(aware, &client));
  EXPECT_EQ(client, (RECT{0, 0, 800, 600}));
  DestroyWindow(aware);
  DestroyWindow(unaware);
}

TEST_F(Paint, DpiContextsCompareAndASwitchCanFail) {
  const DPI_AWARENESS_CONTEXT v2 = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  EXPECT_TRUE(AreDpiAwarenessContextsEqual(v2, v2));
  EXPECT_FALSE(AreDpiAwarenessContextsEqual(v2, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
  EXPECT_FALSE(AreDpiAwarenessContextsEqual(nullptr, nullptr));
  std::thread([&] {
    ctl::Inject::arm({"SetThreadDpiAwarenessContext", ERROR_ACCESS_DENIED, {}, ctl::Occurrence::next(1)});
    DPI_AWARENESS_CONTEXT before = GetThreadDpiAwarenessContext();
    EXPECT_EQ(SetThreadDpiAwarenessContext(v2), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetThreadDpiAwarenessContext(), before);
    EXPECT_EQ(SetThreadDpiAwarenessContext(v2), before);  // the fault was armed once
  }).join();
}

}  // namespace
