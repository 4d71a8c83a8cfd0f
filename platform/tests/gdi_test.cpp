// GDI over stand-in window content: DCs, bitmaps, DIB sections, BitBlt,
// PrintWindow, GetDIBits and live counts; and the capture framework's items,
// pools and frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/errors.h"
#include "w32/gdi.h"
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

TEST_F(Wgc, FramesArriveOnTheFrameworkThreadAndKeepThePoolSize) {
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

// One framework thread raises every event, so waitIdle has seen every frame delivered when it
// returns; a second thread could still be raising one while the first reports idle.
TEST_F(Wgc, EveryFrameArrivesOnTheOneFrameworkThreadBeforeWaitIdleReturns) {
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
