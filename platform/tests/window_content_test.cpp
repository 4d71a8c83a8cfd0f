// Window content across processes: what one process paints is what every other process of the
// root reads (GDI, the capture framework, a monitor's composition), whole frames only.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <cstring>
#include <thread>
#include <vector>

#include "testsupport/eventually.h"
#include "testsupport/painter_process.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/gdi.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/wgc.h"
#include "w32/window.h"

using namespace w32;
using ctl::WindowContent;
using testsupport::Eventually;
using testsupport::PainterProcess;

namespace {

// The painter's client area for a window size: less 8 pixels of sizing border each side and
// 23 of caption.
constexpr int kClientW = 400 - 16, kClientH = 300 - 39;

std::vector<std::uint8_t> ReadThroughPrintWindow(HWND hwnd, int w, int h, UINT flags = 0) {
  HDC wdc = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  std::vector<std::uint8_t> out;
  if (PrintWindow(hwnd, mem, flags)) {
    SelectObject(mem, old);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    out.resize(static_cast<std::size_t>(w) * h * 4);
    if (!GetDIBits(wdc, bmp, 0, static_cast<UINT>(h), out.data(), &bi, DIB_RGB_COLORS)) out.clear();
  } else {
    SelectObject(mem, old);
  }
  DeleteDC(mem);
  DeleteObject(bmp);
  ReleaseDC(hwnd, wdc);
  return out;
}

std::vector<std::uint8_t> ReadThroughBitBlt(HWND hwnd, int w, int h) {
  HDC wdc = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  const bool ok = BitBlt(mem, 0, 0, w, h, wdc, 0, 0, SRCCOPY | CAPTUREBLT);
  SelectObject(mem, old);
  auto out = ok ? ctl::Gdi::readBitmap(bmp) : std::vector<std::uint8_t>{};
  DeleteDC(mem);
  DeleteObject(bmp);
  ReleaseDC(hwnd, wdc);
  return out;
}

// A window class of this process whose windows paint nothing themselves.
bool RegisterPlainClass(const char16_t* name, std::uintptr_t background = 0) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = name;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(background);
  return RegisterClassExW(&wc) != 0;
}

// Runs `read` over and over on three threads while `write` runs on this one, then ends them.
template <class Read, class Write>
void ReadWhileWriting(Read&& read, Write&& write) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) read();
    });
  write();
  stop = true;
  for (auto& t : readers) t.join();
}

class WindowContentAcross : public ::testing::Test {
 protected:
  void SetUp() override { ctl::display::SeedLaptop(); }
  void TearDown() override {
    ctl::Wgc::reset();
    WindowContent::clear();
  }
  testsupport::ScopedSimRoot root_;
};

TEST_F(WindowContentAcross, WhatTheOwnerPaintsEveryReaderGetsByteForByte) {
  PainterProcess painter(400, 300, 5);
  const auto want = WindowContent::makePattern(kClientW, kClientH, 5);
  ASSERT_TRUE(Eventually([&] {
    auto got = WindowContent::get(painter.hwnd());
    return got && got->width == kClientW && got->height == kClientH && got->bgra == want.bgra;
  }));
  EXPECT_EQ(ReadThroughPrintWindow(painter.hwnd(), kClientW, kClientH), want.bgra);
  EXPECT_EQ(ReadThroughBitBlt(painter.hwnd(), kClientW, kClientH), want.bgra);
  // A repaint is a new frame with a new generation.
  const auto before = WindowContent::generation(painter.hwnd());
  ASSERT_TRUE(before);
  ASSERT_TRUE(painter.Command("paint 77"));
  EXPECT_NE(WindowContent::generation(painter.hwnd()), before);
  EXPECT_EQ(ReadThroughPrintWindow(painter.hwnd(), kClientW, kClientH),
            WindowContent::makePattern(kClientW, kClientH, 77).bgra);
  // Destroyed in its own process: the content goes with the window.
  ASSERT_TRUE(painter.Command("destroy"));
  EXPECT_FALSE(WindowContent::get(painter.hwnd()));
  EXPECT_FALSE(WindowContent::generation(painter.hwnd()));
}

// A process that ends without destroying its windows (killed) takes them with it, as on Windows:
// gone from every process's view, their content files removed; session after session, no files pile up.
TEST_F(WindowContentAcross, AKilledOwnersWindowsGoWithItAndLeaveNoFiles) {
  namespace fs = std::filesystem;
  auto files = [](const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  const fs::path content = w32::sim::Root() / "windows" / "content", records = w32::sim::Root() / "proc";
  std::optional<std::pair<std::size_t, std::size_t>> afterOne;
  for (int session = 0; session < 50; ++session) {
    SCOPED_TRACE(session);
    PainterProcess painter(400, 300, session);
    const HWND hwnd = painter.hwnd();
    const DWORD pid = static_cast<DWORD>(painter.pid());
    ASSERT_TRUE(Eventually([&] { return WindowContent::generation(hwnd).has_value(); }));
    ASSERT_TRUE(IsWindow(hwnd));
    ASSERT_TRUE(fs::exists(content / fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(hwnd))));
    painter.Kill();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return !IsWindow(hwnd); }));
    if (session == 0)
      std::printf("[ info ] the killed painter's window was gone after %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - killed)
                                             .count()));
    EXPECT_NE(GetForegroundWindow(), hwnd);
    EXPECT_EQ(FindWindowW(nullptr, nullptr) == hwnd, false);
    // The content file and the process's files in proc/ (its message channel) go right after.
    EXPECT_TRUE(Eventually([&] {
      return !WindowContent::get(hwnd) &&
             !fs::exists(content / fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(hwnd))) &&
             !fs::exists(records / fmt::format("{}.json", pid)) && !fs::exists(records / fmt::format("{}.sock", pid));
    }));
    const std::pair<std::size_t, std::size_t> now{files(content), files(records)};
    if (!afterOne) afterOne = now;
    EXPECT_LE(now.first, afterOne->first);
    EXPECT_LE(now.second, afterOne->second);
  }
}

TEST_F(WindowContentAcross, ReadersNeverSeeATornFrame) {
  PainterProcess painter(400, 300, 0);
  const auto a = WindowContent::makePattern(kClientW, kClientH, 0).bgra;
  const auto b = WindowContent::makePattern(kClientW, kClientH, 128).bgra;
  ASSERT_TRUE(painter.Send("flood 300"));
  int reads = 0, torn = 0;
  std::optional<std::string> done;
  while (!(done = painter.ReadLine(std::chrono::milliseconds(0)))) {
    auto got = WindowContent::get(painter.hwnd());
    ASSERT_TRUE(got);
    ++reads;
    if (got->bgra != a && got->bgra != b) ++torn;
  }
  EXPECT_EQ(*done, "ok");
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << reads << " reads";
}

// Readers on other threads of the writer's process follow a window whose content keeps growing
// (each growth remaps the file): every read is one whole frame.
// A window that paints nothing reads as its class background.
TEST_F(WindowContentAcross, UnpaintedWindowsShowTheirClassBackground) {
  struct Case {
    const char16_t* name;
    std::uintptr_t brush;  // hbrBackground
    std::uint32_t bgra;
  } cases[] = {
      {u"BgWindow", COLOR_WINDOW + 1, 0xFFFFFFFF},
      {u"BgNone", 0, 0xFF000000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RegisterPlainClass(c.name, c.brush));
    HWND h = CreateWindowExW(0, c.name, u"", WS_OVERLAPPEDWINDOW, 10, 10, 60, 40, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(h);
    auto img = WindowContent::get(h);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 60);
    EXPECT_EQ(img->height, 40);
    EXPECT_EQ(img->at(0, 0), c.bgra) << ToUtf8(c.name);
    EXPECT_EQ(img->at(59, 39), c.bgra) << ToUtf8(c.name);
    DestroyWindow(h);
  }
  // Another program's window (seeded, no class of this process) paints the window colour.
  const DWORD app = ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  ctl::SeededWindow s;
  s.className = u"App";
  s.rect = RECT{0, 0, 30, 20};
  HWND seeded = ctl::SeededWindows::seed(app, s);
  auto img = WindowContent::get(seeded);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 30);
  EXPECT_EQ(img->at(5, 5), 0xFFFFFFFFu);
  ctl::PseudoProcesses::end(app);
}

struct Captured {
  std::mutex mutex;
  std::vector<std::pair<wgc::SizeInt32, std::vector<std::uint8_t>>> frames;
  std::atomic<int> closed{0};
};

class CaptureAcross : public WindowContentAcross {
 protected:
  void SetUp() override {
    WindowContentAcross::SetUp();
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device_.GetAddressOf(), nullptr, nullptr),
              S_OK);
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_EQ(device_->QueryInterface(iid_of<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf())), S_OK);
    ASSERT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &wrapped_), S_OK);
    ASSERT_EQ(wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                        iid_of<wgc::IGraphicsCaptureItemInterop>(),
                                        reinterpret_cast<void**>(&interop_)),
              S_OK);
  }
  void TearDown() override {
    if (session_) session_.Close();
    if (pool_) pool_.Close();
    ctl::Wgc::waitIdle();
    WindowContentAcross::TearDown();
  }
  // A started free-threaded pool of one buffer that keeps each frame's content size and bytes.
  void Start(const wgc::GraphicsCaptureItem& item) {
    item.Closed([this] { ++captured_.closed; });
    pool_ = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(wrapped_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized,
                                                              1, item.Size());
    pool_.FrameArrived([this](const wgc::Direct3D11CaptureFramePool& sender) {
      wgc::Direct3D11CaptureFramePool p = sender;
      auto frame = p.TryGetNextFrame();
      if (!frame) return;
      std::vector<std::uint8_t> bytes = ctl::D3D11::ReadTexture(frame.Surface().Get());
      const auto size = frame.ContentSize();
      frame.Close();
      std::lock_guard lk(captured_.mutex);
      captured_.frames.push_back({size, std::move(bytes)});
    });
    session_ = pool_.CreateCaptureSession(item);
    session_.StartCapture();
  }
  std::optional<std::pair<wgc::SizeInt32, std::vector<std::uint8_t>>> Last() {
    std::lock_guard lk(captured_.mutex);
    if (captured_.frames.empty()) return std::nullopt;
    return captured_.frames.back();
  }

  ComPtr<ID3D11Device> device_;
  wgc::IDirect3DDevice wrapped_;
  wgc::IGraphicsCaptureItemInterop* interop_ = nullptr;
  wgc::Direct3D11CaptureFramePool pool_;
  wgc::GraphicsCaptureSession session_;
  Captured captured_;
};

TEST_F(CaptureAcross, AnotherProcesssWindowDeliversItsPaintsResizesAndClosing) {
  PainterProcess painter(400, 300, 9);
  ASSERT_TRUE(Eventually([&] { return WindowContent::generation(painter.hwnd()).has_value(); }));
  wgc::GraphicsCaptureItem item;
  ASSERT_EQ(interop_->CreateForWindow(painter.hwnd(), &item), S_OK);
  EXPECT_EQ(item.Size(), (wgc::SizeInt32{kClientW, kClientH}));
  Start(item);
  // The first frame comes by itself: the painted pixels, byte for byte.
  ASSERT_TRUE(Eventually([&] { return Last().has_value(); }));
  EXPECT_EQ(Last()->first, (wgc::SizeInt32{kClientW, kClientH}));
  EXPECT_EQ(Last()->second, WindowContent::makePattern(kClientW, kClientH, 9).bgra);
  // Nothing changes: no frame (the capture stalls, as on Windows).
  const auto count = [&] {
    std::lock_guard lk(captured_.mutex);
    return captured_.frames.size();
  };
  ASSERT_TRUE(painter.Command("paint 10"));
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  EXPECT_EQ(Last()->second, WindowContent::makePattern(kClientW, kClientH, 10).bgra);
  // The owner resizes: the frame reports the new content size (in the pool's old buffer size).
  ASSERT_TRUE(painter.Command("resize 500 400"));
  ASSERT_TRUE(Eventually([&] { return Last() && Last()->first == (wgc::SizeInt32{500 - 16, 400 - 39}); }));
  EXPECT_EQ(Last()->second.size(), static_cast<std::size_t>(kClientW) * kClientH * 4);
  EXPECT_EQ(item.Size(), (wgc::SizeInt32{500 - 16, 400 - 39}));
  // The owner destroys it: the item closes.
  ASSERT_TRUE(painter.Command("destroy"));
  EXPECT_TRUE(Eventually([&] { return captured_.closed.load() == 1; }));
}

TEST_F(CaptureAcross, TheSameProcesssWindowStillWaitsForTheControlSide) {
  RegisterPlainClass(u"OwnCapture");
  HWND own = CreateWindowExW(0, u"OwnCapture", u"", WS_OVERLAPPEDWINDOW, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
  WindowContent::pattern(own, 64, 48, 1);
  wgc::GraphicsCaptureItem item;
  ASSERT_EQ(interop_->CreateForWindow(own, &item), S_OK);
  Start(item);
  ASSERT_EQ(ctl::Wgc::present(own), 1);
  ASSERT_TRUE(ctl::Wgc::waitIdle());
  ASSERT_TRUE(Eventually([&] { return Last().has_value(); }));
  WindowContent::pattern(own, 64, 48, 2);
  ASSERT_TRUE(ctl::Wgc::waitIdle());
  std::lock_guard lk(captured_.mutex);
  EXPECT_EQ(captured_.frames.size(), 1u);
  DestroyWindow(own);
}

// A monitor shows the wallpaper colour and the shown windows of every process back to front.
TEST_F(WindowContentAcross, AMonitorIsTheCompositionOfTheShownWindows) {
  const DWORD app = ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  auto seed = [&](RECT r, std::uint32_t colour, auto&& tune) {
    ctl::SeededWindow s;
    s.className = u"App";
    s.rect = r;
    tune(s);
    HWND h = ctl::SeededWindows::seed(app, s);
    WindowContent::fill(h, r.right - r.left, r.bottom - r.top, colour);
    return h;
  };
  auto plain = [](ctl::SeededWindow&) {};
  seed({100, 100, 300, 300}, 0xFF0000FF, plain);                                            // red, behind
  seed({200, 200, 400, 400}, 0xFF00FF00, plain);                                            // green, in front
  seed({500, 100, 600, 200}, 0xFFFF0000, [](ctl::SeededWindow& s) { s.cloaked = true; });   // cloaked
  seed({700, 100, 800, 200}, 0xFFFF0000, [](ctl::SeededWindow& s) { s.style &= ~WS_VISIBLE; });
  seed({900, 100, 1000, 200}, 0xFFFF0000, [](ctl::SeededWindow& s) { s.showCmd = SW_SHOWMINIMIZED; });
  seed({1850, 1150, 2050, 1400}, 0xFFFFFF00, plain);  // runs off the panel's corner
  HMONITOR panel = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(panel, &mi));
  auto img = WindowContent::getMonitor(panel);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, mi.rcMonitor.right - mi.rcMonitor.left);
  EXPECT_EQ(img->height, mi.rcMonitor.bottom - mi.rcMonitor.top);
  struct Probe {
    int x, y;
    std::uint32_t bgra;
  } probes[] = {
      {10, 10, 0xFF0063B1},      // wallpaper
      {150, 150, 0xFF0000FF},    // the window behind
      {250, 250, 0xFF00FF00},    // the window in front covers it
      {550, 150, 0xFF0063B1},    // cloaked
      {750, 150, 0xFF0063B1},    // hidden
      {950, 150, 0xFF0063B1},    // minimized
      {img->width - 1, img->height - 1, 0xFFFFFF00},  // clipped to the monitor
  };
  for (const auto& p : probes) EXPECT_EQ(img->at(p.x, p.y), p.bgra) << p.x << ", " << p.y;
  ctl::PseudoProcesses::end(app);
}

// Threads of one process open a window's content while another thread of it keeps growing the
// file: each growth maps it anew and unmaps the old mapping, so nothing may read a header through
// a mapping it did not lock.
TEST_F(WindowContentAcross, OpeningContentWhileAnotherThreadRemapsItReadsOnlyLiveMappings) {
  RegisterPlainClass(u"Remapped");
  HWND h = CreateWindowExW(0, u"Remapped", u"", WS_OVERLAPPEDWINDOW, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  WindowContent::fill(h, 16, 64, 0xFF000001);
  std::atomic<int> reads{0}, whole{0}, broken{0};
  constexpr int kRows = 600;
  ReadWhileWriting(
      [&] {
        if (WindowContent::generation(h)) reads.fetch_add(1);
        // A frame read whole: its colour names its page count, and its last pixel matches.
        auto got = WindowContent::get(h);
        if (!got || got->bgra.empty()) return;
        const std::uint32_t first = got->at(0, 0);
        const bool ok = static_cast<std::uint32_t>(got->height) == (first & 0xFFFF) * 64 &&
                        got->at(got->width - 1, got->height - 1) == first;
        (ok ? whole : broken).fetch_add(1);
      },
      [&] {
        // A page more each time: every write grows the file.
        for (int rows = 2; rows <= kRows; ++rows)
          WindowContent::fill(h, 16, rows * 64, 0xFF000000u | static_cast<std::uint32_t>(rows));
        ASSERT_TRUE(Eventually([&] { return reads.load() > 0 && whole.load() > 0; }));
      });
  EXPECT_EQ(broken.load(), 0) << whole.load() << " whole frames";
  auto last = WindowContent::get(h);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->height, kRows * 64);
  DestroyWindow(h);
}

// A window's content appears with its first whole frame: a reader that comes while the record is
// still being made reads no content (the class background over the window), never an empty frame.
TEST_F(WindowContentAcross, AWindowsFirstFrameIsReadWholeOrNotAtAll) {
  RegisterPlainClass(u"FirstFrame");
  std::atomic<HWND> latest{nullptr};
  std::atomic<int> before{0}, painted{0}, wrong{0};
  ReadWhileWriting(
      [&] {
        HWND h = latest.load();
        if (!h) return;
        const auto generation = WindowContent::generation(h);
        auto got = WindowContent::get(h);
        if (!got) return;  // destroyed meanwhile
        if (got->width == 12 && got->height == 8) {
          painted.fetch_add(1);
        } else if (got->width == 60 && got->height == 40 && (!generation || *generation > 0)) {
          before.fetch_add(1);
        } else {
          wrong.fetch_add(1);
        }
      },
      [&] {
        for (int i = 0; i < 1000; ++i) {
          HWND h = CreateWindowExW(0, u"FirstFrame", u"", WS_POPUP, 0, 0, 60, 40, nullptr, nullptr, nullptr, nullptr);
          ASSERT_NE(h, nullptr);
          latest = h;
          std::this_thread::yield();
          WindowContent::fill(h, 12, 8, 0xFF102030);
          latest = nullptr;
          DestroyWindow(h);
        }
      });
  EXPECT_EQ(wrong.load(), 0) << before.load() << " reads before the first frame, " << painted.load() << " after";
}

}  // namespace
