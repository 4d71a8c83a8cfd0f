// GDI over stand-in window content: DCs, bitmaps, DIB sections, BitBlt,
// PrintWindow, GetDIBits and live counts; and the capture framework's items,
// pools and frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/errors.h"
#include "w32/gdi.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/wgc.h"

using namespace w32;
using ctl::WindowContent;

namespace {

const HWND kWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));

class Gdi : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowContent::pattern(kWindow, 40, 30);
    before_ = ctl::Gdi::liveCounts();
  }
  void TearDown() override {
    auto after = ctl::Gdi::liveCounts();
    EXPECT_EQ(after.dcs, before_.dcs);
    EXPECT_EQ(after.bitmaps, before_.bitmaps);
    ctl::Inject::clear();
    WindowContent::clear();
  }
  // Window content lives in the sim root: a root of its own keeps copies of this test apart.
  testsupport::ScopedSimRoot root_;
  ctl::Gdi::Counts before_;
};

TEST_F(Gdi, BitBltFromTheWindowDcAndGetDIBitsInBothRowOrders) {
  HDC wdc = GetDC(kWindow);
  ASSERT_TRUE(wdc);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, 40, 30);
  HGDIOBJ old = SelectObject(mem, bmp);
  EXPECT_TRUE(old);
  EXPECT_EQ(ctl::Gdi::liveCounts().dcs, before_.dcs + 2);
  EXPECT_EQ(ctl::Gdi::liveCounts().bitmaps, before_.bitmaps + 1);
  EXPECT_FALSE(DeleteObject(bmp));  // still selected
  ASSERT_TRUE(BitBlt(mem, 0, 0, 40, 30, wdc, 0, 0, SRCCOPY | CAPTUREBLT));
  EXPECT_FALSE(BitBlt(mem, 0, 0, 40, 30, wdc, 0, 0, 0x00EE0086));  // SRCPAINT is not modelled
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SelectObject(mem, old);
  auto expected = WindowContent::makePattern(40, 30).bgra;
  EXPECT_EQ(ctl::Gdi::readBitmap(bmp), expected);

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 40;
  bi.bmiHeader.biHeight = -30;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  std::vector<std::uint8_t> topDown(40 * 30 * 4), bottomUp(40 * 30 * 4);
  EXPECT_EQ(GetDIBits(wdc, bmp, 0, 30, topDown.data(), &bi, DIB_RGB_COLORS), 30);
  EXPECT_EQ(topDown, expected);
  bi.bmiHeader.biHeight = 30;
  EXPECT_EQ(GetDIBits(wdc, bmp, 0, 30, bottomUp.data(), &bi, DIB_RGB_COLORS), 30);
  EXPECT_EQ(0, std::memcmp(bottomUp.data(), expected.data() + 29 * 40 * 4, 40 * 4));

  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_EQ(ReleaseDC(kWindow, wdc), 1);
}

TEST_F(Gdi, WindowDcBitmapSizeAndPrintWindow) {
  WindowContent::setDCBitmapSize(kWindow, 80, 60);
  HDC wdc = GetDC(kWindow);
  BITMAP bm{};
  ASSERT_EQ(GetObjectW(GetCurrentObject(wdc, OBJ_BITMAP), sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 80);
  EXPECT_EQ(bm.bmHeight, 60);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, 40, 30);
  HGDIOBJ old = SelectObject(mem, bmp);
  EXPECT_TRUE(PrintWindow(kWindow, mem, PW_RENDERFULLCONTENT));
  ctl::Fault f;
  f.call = "PrintWindow";
  f.code = 5;
  f.occurrence = ctl::Occurrence::next(1);
  ctl::Inject::arm(f);
  EXPECT_FALSE(PrintWindow(kWindow, mem, PW_RENDERFULLCONTENT));
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_FALSE(PrintWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x77)), mem, 0));
  SelectObject(mem, old);
  EXPECT_EQ(ctl::Gdi::readBitmap(bmp), WindowContent::makePattern(40, 30).bgra);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(kWindow, wdc);
}

TEST_F(Gdi, DibSectionRowsArePaddedAndOriented) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 3;
  bi.bmiHeader.biHeight = 2;  // bottom-up
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_TRUE(dib);
  ASSERT_TRUE(bits);
  BITMAP bm{};
  GetObjectW(dib, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidthBytes, 12);  // 9 bytes padded to 4
  EXPECT_EQ(bm.bmBits, bits);
  // The first stored row is the bottom row.
  static_cast<std::uint8_t*>(bits)[0] = 0xAB;
  int w = 0, h = 0;
  auto px = ctl::Gdi::readBitmap(dib, &w, &h);
  EXPECT_EQ(px[(1 * 3 + 0) * 4], 0xAB);
  bi.bmiHeader.biBitCount = 16;
  EXPECT_FALSE(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  EXPECT_TRUE(DeleteObject(dib));
}

TEST_F(Gdi, UnknownWindowHasNoDc) {
  EXPECT_FALSE(GetDC(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x99))));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  HDC screen = GetDC(nullptr);
  EXPECT_TRUE(screen);
  ReleaseDC(nullptr, screen);
}

class Wgc : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Wgc::reset();
    ctl::display::SeedLaptop();
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device_.GetAddressOf(), nullptr, nullptr),
              S_OK);
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_EQ(device_.As(&dxgi), S_OK);
    ASSERT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &wrapper_), S_OK);
    WindowContent::pattern(kWindow, 40, 30);
    ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
    ASSERT_EQ(wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                        iid_of<wgc::IGraphicsCaptureItemInterop>(),
                                        reinterpret_cast<void**>(interop.GetAddressOf())),
              S_OK);
    ASSERT_EQ(interop->CreateForWindow(kWindow, &item_), S_OK);
  }
  void TearDown() override {
    ctl::Wgc::waitIdle();
    WindowContent::clear();
    ctl::Inject::clear();
  }
  testsupport::ScopedSimRoot root_;
  ComPtr<ID3D11Device> device_;
  wgc::IDirect3DDevice wrapper_;
  wgc::GraphicsCaptureItem item_;
};

TEST_F(Wgc, FramesArriveOnThePoolsThreadAndKeepThePoolSize) {
  EXPECT_EQ(item_.Size(), (wgc::SizeInt32{40, 30}));
  auto pool = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
      wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, item_.Size());
  auto session = pool.CreateCaptureSession(item_);
  std::atomic<int> arrived{0};
  std::thread::id handlerThread;
  pool.FrameArrived([&](const wgc::Direct3D11CaptureFramePool&) {
    handlerThread = std::this_thread::get_id();
    ++arrived;
  });
  EXPECT_EQ(ctl::Wgc::present(kWindow), 0);  // not started
  session.StartCapture();
  WindowContent::pattern(kWindow, 50, 30, 1);
  EXPECT_EQ(ctl::Wgc::present(kWindow), 1);
  ASSERT_TRUE(ctl::Wgc::waitIdle());
  EXPECT_EQ(arrived.load(), 1);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  auto frame = pool.TryGetNextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame.ContentSize(), (wgc::SizeInt32{50, 30}));
  D3D11_TEXTURE2D_DESC d{};
  frame.Surface()->GetDesc(&d);
  EXPECT_EQ(d.Width, 40u);  // the pool's buffer size until Recreate
  EXPECT_EQ(d.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  // The only buffer is held: a new frame is dropped.
  ctl::Wgc::present(kWindow);
  ctl::Wgc::waitIdle();
  EXPECT_FALSE(pool.TryGetNextFrame());
  frame.Close();
  EXPECT_THROW(frame.ContentSize(), hresult_error);
  pool.Recreate(wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, {50, 30});
  ctl::Wgc::present(kWindow);
  ctl::Wgc::waitIdle();
  frame = pool.TryGetNextFrame();
  ASSERT_TRUE(frame);
  frame.Surface()->GetDesc(&d);
  EXPECT_EQ(d.Width, 50u);
  frame.Close();
  pool.Close();
  try {
    pool.TryGetNextFrame();
    ADD_FAILURE() << "no throw";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), RO_E_CLOSED);
  }
}

// One thread raises every event of the pool, so waitIdle has seen every frame delivered when it
// returns; a second thread could still be raising one while the first reports idle.
TEST_F(Wgc, EveryFrameArrivesOnThePoolsOneThreadBeforeWaitIdleReturns) {
  auto pool = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
      wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 2, item_.Size());
  auto session = pool.CreateCaptureSession(item_);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int arrived = 0;
  pool.FrameArrived([&](const wgc::Direct3D11CaptureFramePool&) {
    std::lock_guard lk(mutex);
    threads.insert(std::this_thread::get_id());
    ++arrived;
  });
  session.StartCapture();
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(ctl::Wgc::present(kWindow), 1);
  ASSERT_TRUE(ctl::Wgc::waitIdle());
  std::lock_guard lk(mutex);
  EXPECT_EQ(arrived, kFrames);
  EXPECT_EQ(threads.size(), 1u);
  session.Close();
  pool.Close();
}

// The app's code holding a handler: it waits until the test lets it go (30 s at most, so that a
// stand-in which never lets the other pools run still lets the test end).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mutex);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Frames one pool's handler took, and the threads it ran on.
struct Arrivals {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> count{0};
  void Take(const wgc::Direct3D11CaptureFramePool& sender) {
    wgc::Direct3D11CaptureFramePool pool = sender;
    if (auto frame = pool.TryGetNextFrame()) frame.Close();
    {
      std::lock_guard lk(mutex);
      threads.insert(std::this_thread::get_id());
    }
    ++count;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lk(mutex);
    return threads;
  }
};

int ThreadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// A free-threaded pool raises its events on a thread of its own: a handler held in the app's
// code stops no other pool, one made before it or after, and the held pool closes from another
// thread without waiting for its handler.
TEST_F(Wgc, AHandlerHeldInTheAppsCodeStopsNoOtherPool) {
  const auto make = [&] {
    return wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
        wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 2, item_.Size());
  };
  Arrivals before, after;
  auto earlier = make();
  earlier.FrameArrived([&](const wgc::Direct3D11CaptureFramePool& sender) { before.Take(sender); });
  auto earlierSession = earlier.CreateCaptureSession(item_);
  earlierSession.StartCapture();

  Gate gate;
  std::atomic<int> heldIn{0}, heldOut{0};
  std::atomic<std::thread::id> heldThread{};
  auto held = make();
  held.FrameArrived([&](const wgc::Direct3D11CaptureFramePool&) {
    heldThread = std::this_thread::get_id();
    ++heldIn;
    gate.Wait();
    ++heldOut;
  });
  auto heldSession = held.CreateCaptureSession(item_);
  heldSession.StartCapture();
  ASSERT_EQ(ctl::Wgc::present(kWindow), 2);
  ASSERT_TRUE(testsupport::Eventually([&] { return heldIn.load() == 1; }));

  auto later = make();
  later.FrameArrived([&](const wgc::Direct3D11CaptureFramePool& sender) { after.Take(sender); });
  auto laterSession = later.CreateCaptureSession(item_);
  laterSession.StartCapture();
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(ctl::Wgc::present(kWindow), 3);
  EXPECT_TRUE(testsupport::Eventually([&] { return before.count.load() == kFrames + 1; })) << before.count.load();
  EXPECT_TRUE(testsupport::Eventually([&] { return after.count.load() == kFrames; })) << after.count.load();
  EXPECT_EQ(heldIn.load(), 1);  // its later frames wait for the handler in hand
  const auto beforeThreads = before.Threads(), afterThreads = after.Threads();
  EXPECT_EQ(beforeThreads.size(), 1u);
  EXPECT_EQ(afterThreads.size(), 1u);
  EXPECT_FALSE(beforeThreads.count(heldThread.load()));
  EXPECT_FALSE(afterThreads.count(heldThread.load()));
  EXPECT_NE(beforeThreads, afterThreads);

  // Close neither waits for the handler in hand nor raises the frames behind it.
  heldSession.Close();
  held.Close();
  EXPECT_EQ(heldOut.load(), 0);
  gate.Open();
  EXPECT_TRUE(testsupport::Eventually([&] { return heldOut.load() == 1; }));
  EXPECT_TRUE(ctl::Wgc::waitIdle());
  EXPECT_EQ(heldIn.load(), 1);
  EXPECT_EQ(ctl::Wgc::present(kWindow), 2);
  EXPECT_TRUE(ctl::Wgc::waitIdle());
  EXPECT_EQ(before.count.load(), kFrames + 2);
  EXPECT_EQ(after.count.load(), kFrames + 1);
  earlierSession.Close();
  earlier.Close();
  laterSession.Close();
  later.Close();
}

// However a pool ends, its thread ends with it: many pools made, fed and ended leave the process
// with the threads it had. Closing a pool inside its own handler returns.
TEST_F(Wgc, APoolsThreadEndsWithThePool) {
  enum class End { AppCloses, ClosedInItsHandler, LetGoUnclosed };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"the app closes it", End::AppCloses},
      {"its handler closes it", End::ClosedInItsHandler},
      {"the app lets it go unclosed", End::LetGoUnclosed},
  };
  // The framework's own thread runs from a capture's start on.
  {
    auto pool = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
        wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, item_.Size());
    pool.CreateCaptureSession(item_).StartCapture();
    ASSERT_TRUE(ctl::Wgc::waitIdle());
    pool.Close();
  }
  const int base = ThreadsOfThisProcess();
  ASSERT_GT(base, 0);
  constexpr int kPools = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kPools && !HasFailure(); ++i) {
      auto pool = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
          wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, item_.Size());
      std::atomic<int> arrived{0};
      std::atomic<bool> closedInside{false};
      pool.FrameArrived([&, end = c.end](const wgc::Direct3D11CaptureFramePool& sender) {
        if (end == End::ClosedInItsHandler) {
          wgc::Direct3D11CaptureFramePool self = sender;
          self.Close();
          closedInside = true;
        }
        ++arrived;
      });
      auto session = pool.CreateCaptureSession(item_);
      session.StartCapture();
      ASSERT_EQ(ctl::Wgc::present(kWindow), 1);
      ASSERT_TRUE(testsupport::Eventually([&] { return arrived.load() == 1; })) << "pool " << i;
      switch (c.end) {
        case End::AppCloses:
          session.Close();
          pool.Close();
          break;
        case End::ClosedInItsHandler:
          EXPECT_TRUE(closedInside.load());
          EXPECT_THROW(pool.TryGetNextFrame(), hresult_error);
          EXPECT_EQ(ctl::Wgc::present(kWindow), 0);
          break;
        case End::LetGoUnclosed:
          break;
      }
      EXPECT_TRUE(ctl::Wgc::waitIdle());
    }
    int now = -1;
    EXPECT_TRUE(testsupport::Eventually([&] { return (now = ThreadsOfThisProcess()) <= base; }))
        << now << " threads, " << base << " before " << kPools << " pools";
  }
  EXPECT_EQ(ctl::Wgc::liveCounts().pools, 0);
}

TEST_F(Wgc, ClosedItemAndFailures) {
  std::atomic<int> closed{0};
  item_.Closed([&] { ++closed; });
  ctl::Wgc::closeItem(kWindow);
  ASSERT_TRUE(ctl::Wgc::waitIdle());
  EXPECT_EQ(closed.load(), 1);

  ctl::Fault f;
  f.call = "StartCapture";
  f.code = static_cast<DWORD>(E_ACCESSDENIED);
  f.occurrence = ctl::Occurrence::next(1);
  ctl::Inject::arm(f);
  auto pool = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
      wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 1, {40, 30});
  auto session = pool.CreateCaptureSession(item_);
  EXPECT_THROW(session.StartCapture(), hresult_error);
  EXPECT_THROW(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
                   wrapper_, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 0, {40, 30}),
               hresult_error);

  ctl::Wgc::setSupported(false);
  void* factory = nullptr;
  EXPECT_EQ(wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                      iid_of<wgc::IGraphicsCaptureItemInterop>(), &factory),
            static_cast<HRESULT>(0x80040154u));
  ctl::Wgc::setSupported(true);
}

}  // namespace
