// Composition swap chains, the compositor's recorded tree, the dispatcher queue of a thread and
// capture frame pools bound to it.
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/composition.h"
#include "w32/ctl/composition.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/thread.h"
#include "w32/wgc.h"
#include "w32/window.h"

using namespace w32;

namespace {

struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  Device() {
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                      D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, context.GetAddressOf());
  }
};

DXGI_SWAP_CHAIN_DESC1 Desc(UINT w, UINT h, UINT buffers = 2) {
  DXGI_SWAP_CHAIN_DESC1 d{};
  d.Width = w;
  d.Height = h;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = buffers;
  d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  d.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  return d;
}

// Runs what this thread's queue holds.
int Pump() {
  int n = 0;
  MSG m{};
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageW(&m);
    ++n;
  }
  return n;
}

class Composition : public ::testing::Test {
 protected:
  void SetUp() override { ctl::display::SeedLaptop({64, 32, 60}, 100); }
  void TearDown() override {
    ctl::Composition::reset();
    ctl::Wgc::reset();
  }
  testsupport::ScopedSimRoot root_;
};

TEST_F(Composition, SwapChainPresentsItsBackBufferAndResizesOnlyWhenReleased) {
  Device d;
  ComPtr<IDXGIFactory2> factory;
  ASSERT_GE(CreateDXGIFactory2(0, iid_of<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf())), 0);
  ComPtr<IDXGISwapChain1> chain;
  auto bad = Desc(8, 4, 1);
  EXPECT_EQ(factory->CreateSwapChainForComposition(d.device.Get(), &bad, nullptr, chain.GetAddressOf()),
            DXGI_ERROR_INVALID_CALL);
  auto desc = Desc(8, 4);
  ASSERT_GE(factory->CreateSwapChainForComposition(d.device.Get(), &desc, nullptr, chain.GetAddressOf()), 0);
  ComPtr<ID3D11Texture2D> back;
  ASSERT_GE(chain->GetBuffer(0, iid_of<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf())), 0);
  std::vector<std::uint8_t> bytes(8 * 4 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(ctl::D3D11::WriteTexture(back.Get(), bytes));
  EXPECT_EQ(chain->ResizeBuffers(2, 16, 8, DXGI_FORMAT_B8G8R8A8_UNORM, 0), DXGI_ERROR_INVALID_CALL);  // held
  ASSERT_GE(chain->Present(1, 0), 0);
  auto rec = ctl::D3D11::SwapChain(chain.Get());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->lastPresented, bytes);
  EXPECT_EQ(rec->presents, (std::vector<std::pair<UINT, UINT>>{{1, 0}}));
  back = nullptr;
  ASSERT_GE(chain->ResizeBuffers(2, 16, 8, DXGI_FORMAT_B8G8R8A8_UNORM, 0), 0);
  ASSERT_GE(chain->GetBuffer(0, iid_of<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf())), 0);
  D3D11_TEXTURE2D_DESC td{};
  back->GetDesc(&td);
  EXPECT_EQ(td.Width, 16u);
  EXPECT_EQ(td.Height, 8u);
  EXPECT_EQ(ctl::D3D11::SwapChain(chain.Get())->resizes.size(), 1u);
  back = nullptr;
  chain = nullptr;
  EXPECT_EQ(ctl::D3D11::LiveSwapChains(), 0);
}

TEST_F(Composition, DispatcherQueueRunsWorkInTheMessageLoopUntilShutDown) {
  std::thread([] {
    EXPECT_THROW(composition::Compositor(), hresult_error);  // no queue yet
    dispatching::DispatcherQueueController controller;
    const dispatching::DispatcherQueueOptions options{sizeof(dispatching::DispatcherQueueOptions),
                                                      dispatching::DQTYPE_THREAD_CURRENT, dispatching::DQTAT_COM_NONE};
    ASSERT_EQ(dispatching::CreateDispatcherQueueController(options, &controller), S_OK);
    dispatching::DispatcherQueueController second;
    EXPECT_EQ(dispatching::CreateDispatcherQueueController(options, &second), RPC_E_WRONG_THREAD);
    int ran = 0;
    DWORD self = GetCurrentThreadId();
    std::thread([&] { EXPECT_TRUE(dispatching::EnqueueOnDispatcher(self, [&] { ++ran; })); }).join();
    EXPECT_EQ(ran, 0);  // only inside the loop
    Pump();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(dispatching::EnqueueOnDispatcher(self, [&] { ++ran; }));
    bool completed = false;
    controller.ShutdownQueueAsync().Completed([&] { completed = true; });
    EXPECT_FALSE(dispatching::EnqueueOnDispatcher(self, [&] { ++ran; }));
    Pump();
    EXPECT_EQ(ran, 1);  // queued work after the shutdown is dropped; the completion runs
    EXPECT_TRUE(completed);
  }).join();
}

TEST_F(Composition, TreeAndDispatcherBoundFramePool) {
  std::thread([] {
    RoInitialize(RO_INIT_SINGLETHREADED);
    dispatching::DispatcherQueueController controller;
    dispatching::CreateDispatcherQueueController(
        {sizeof(dispatching::DispatcherQueueOptions), dispatching::DQTYPE_THREAD_CURRENT, dispatching::DQTAT_COM_NONE},
        &controller);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"CompositionTest";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, u"CompositionTest", u"c", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    {
      composition::Compositor c;
      auto root = c.CreateContainerVisual();
      root.RelativeSizeAdjustment({1, 1});
      auto sprite = c.CreateSpriteVisual();
      auto brush = c.CreateSurfaceBrush();
      brush.Stretch(composition::CompositionStretch::Uniform);
      sprite.Brush(brush);
      root.Children().InsertAtTop(sprite);
      auto target = composition::CreateDesktopWindowTarget(c, h, true);
      target.Root(root);
      auto t = ctl::Composition::targets();
      ASSERT_EQ(t.size(), 1u);
      EXPECT_TRUE(t[0]["isTopmost"].get<bool>());
      EXPECT_EQ(t[0]["root"]["relativeSize"], nlohmann::json({1.0, 1.0}));
      EXPECT_EQ(t[0]["root"]["children"][0]["brush"]["stretch"], 2);

      // A pool made on this thread raises FrameArrived in its message loop, never elsewhere.
      Device d;
      ComPtr<IDXGIDevice> dxgi;
      d.device->QueryInterface(iid_of<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf()));
      wgc::IDirect3DDevice device;
      ASSERT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &device), S_OK);
      wgc::IGraphicsCaptureItemInterop* interop = nullptr;
      ASSERT_EQ(wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                          iid_of<wgc::IGraphicsCaptureItemInterop>(), reinterpret_cast<void**>(&interop)),
                S_OK);
      HMONITOR mon = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
      wgc::GraphicsCaptureItem item, all;
      ASSERT_EQ(interop->CreateForMonitor(mon, &item), S_OK);
      ASSERT_EQ(interop->CreateForMonitor(nullptr, &all), S_OK);
      EXPECT_EQ(item.Size(), (wgc::SizeInt32{64, 32}));  // the monitor's rectangle
      EXPECT_EQ(item.DisplayName(), u"\\\\.\\DISPLAY1");
      EXPECT_EQ(all.DisplayName(), u"");
      auto pool = wgc::Direct3D11CaptureFramePool::Create(device, wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 2,
                                                          item.Size());
      DWORD self = GetCurrentThreadId();
      int arrived = 0;
      pool.FrameArrived([&](const wgc::Direct3D11CaptureFramePool&) {
        EXPECT_EQ(GetCurrentThreadId(), self);
        ++arrived;
      });
      auto session = pool.CreateCaptureSession(item);
      session.StartCapture();
      EXPECT_EQ(ctl::Wgc::presentMonitor(mon, {ctl::WindowContent::makeFill(64, 32, 0xFF00FF00u)}), 1);
      EXPECT_EQ(arrived, 0);
      Pump();
      EXPECT_EQ(arrived, 1);
      auto frame = pool.TryGetNextFrame();
      ASSERT_TRUE(frame);
      frame.Close();
      session.Close();
      pool.Close();
      interop->Release();
    }
    DestroyWindow(h);
    controller.ShutdownQueueAsync();
    Pump();
    RoUninitialize();
  }).join();
  EXPECT_TRUE(ctl::Composition::targets().empty());
}

TEST_F(Composition, ApiContractsAnswerAsTheControlSideSays) {
  EXPECT_TRUE(metadata::IsApiContractPresent(u"Windows.Foundation.UniversalApiContract", 9));
  ctl::Composition::setApiContract(u"Windows.Foundation.UniversalApiContract", true, 8);
  EXPECT_FALSE(metadata::IsApiContractPresent(u"Windows.Foundation.UniversalApiContract", 9));
  EXPECT_TRUE(metadata::IsApiContractPresent(u"Windows.Foundation.UniversalApiContract", 8));
  ctl::Composition::setApiContract(u"Windows.Foundation.UniversalApiContract", false);
  EXPECT_FALSE(metadata::IsApiContractPresent(u"Windows.Foundation.UniversalApiContract", 1));
}

}  // namespace
