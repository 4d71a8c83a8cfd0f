// Swap-chain processing: frames the framework presents are copied into the monitor's named shared
// texture, whole or by dirty rectangles; statistics, re-assignment and lost swap chains.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "w32/errors.h"
#include "w32/display.h"
#include "w32/sync.h"

using namespace w32;
using namespace vddtest;
using namespace std::chrono_literals;

namespace {

constexpr UINT kW = 64;
constexpr UINT kH = 32;
constexpr auto kGuard = std::chrono::milliseconds(10000);

std::array<std::uint8_t, 4> Color(std::uint8_t v) { return {v, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 2), 255}; }

ctl::HostFrame Frame(std::uint8_t fill, UINT w = kW, UINT h = kH) {
  ctl::HostFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) std::memcpy(&f.pixels[i], Color(fill).data(), 4);
  return f;
}

void Paint(ctl::HostFrame& f, RECT r, std::uint8_t fill) {
  for (LONG y = r.top; y < r.bottom; ++y)
    for (LONG x = r.left; x < r.right; ++x)
      std::memcpy(&f.pixels[(static_cast<std::size_t>(y) * f.width + x) * 4], Color(fill).data(), 4);
}

// The engine's side: a texture shared under the monitor's name.
class EngineTexture {
 public:
  EngineTexture(int index, UINT w = kW, UINT h = kH) {
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, nullptr),
              S_OK);
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    d.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, texture_.GetAddressOf()), S_OK);
    ComPtr<IDXGIResource1> res;
    EXPECT_EQ(texture_.As(&res), S_OK);
    name_ = u"Global\\VirelithDevozeVDD" + ToU16(std::to_string(index));
    EXPECT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name_.c_str(), &handle_),
              S_OK);
  }
  ~EngineTexture() {
    if (handle_) CloseHandle(handle_);
  }
  std::vector<std::uint8_t> Pixels() { return ctl::D3D11::ReadTexture(texture_.Get()); }
  std::array<std::uint8_t, 4> At(UINT x, UINT y) {
    auto p = Pixels();
    std::array<std::uint8_t, 4> c;
    std::memcpy(c.data(), &p[(static_cast<std::size_t>(y) * width() + x) * 4], 4);
    return c;
  }
  UINT width() {
    D3D11_TEXTURE2D_DESC d;
    texture_->GetDesc(&d);
    return d.Width;
  }
  std::int64_t Generation() { return ctl::D3D11::SharedWriteGeneration(name_); }
  const std::u16string& name() const { return name_; }

 private:
  static std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11Texture2D> texture_;
  HANDLE handle_ = nullptr;
  std::u16string name_;
};

class SwapChainTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ctl::D3D11::ClearCopyJournal();
  }
  // Presents and waits until the driver finished the frame.
  void Show(UINT connector, ctl::HostFrame f) {
    auto done = DriverHost::FramesFinished(connector);
    ASSERT_TRUE(DriverHost::Present(connector, std::move(f)));
    ASSERT_TRUE(DriverHost::WaitFramesFinished(connector, done + 1, kGuard));
  }
  static std::size_t CopiesInto(const std::u16string& name, const char* call) {
    std::size_t n = 0;
    auto obj = ctl::D3D11::SharedObjectName(name);
    for (auto& c : ctl::D3D11::CopyJournal())
      if (c.dstName == obj && c.call == call && c.done) ++n;
    return n;
  }
  static void Notify() {
    std::uint8_t zeros[8] = {};
    ASSERT_EQ(DriverHost::Control(contract::IOCTL_NOTIFY_SHARED_TEXTURE, zeros, 8, 0).status, 0);
  }
};

TEST_F(SwapChainTest, FramesFlowWithoutATextureAndAreCopiedAfterNotify) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  EXPECT_TRUE(Logged("MonitorAssignSwapChain: assigned to monitorIndex=0"));
  for (std::uint8_t i = 0; i < 3; ++i) Show(0, Frame(10 + i));
  EXPECT_TRUE(Logged("Driver: Error opening shared target texture 0 Global\\VirelithDevozeVDD0, error 0x80070002"));
  EXPECT_TRUE(Logged("First frame of swapchain 64x32, 87"));
  EXPECT_TRUE(Logged("Shared texture changed monitor 0"));
  auto s = Status();
  EXPECT_EQ(s.swapChains, 1u);
  EXPECT_EQ(s.textures, 0u);

  EngineTexture tex(0);
  Notify();
  Show(0, Frame(40));
  EXPECT_TRUE(Logged("Driver: Successfully opened shared target texture Global\\VirelithDevozeVDD0"));
  EXPECT_EQ(CountLogged("Shared texture changed monitor 0"), 2);
  EXPECT_EQ(tex.Pixels(), Frame(40).pixels);
  EXPECT_EQ(CopiesInto(tex.name(), "CopyResource"), 1u);
  EXPECT_EQ(Status().textures, 1u);
}

TEST_F(SwapChainTest, DirtyRectanglesCopyOnlyTheirRegionAndTheBufferGrows) {
  EngineTexture tex(0);
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  // The first frame re-opens the texture (ENABLE marked it) and copies it whole.
  Show(0, Frame(1));
  ASSERT_EQ(tex.Pixels(), Frame(1).pixels);

  // The whole frame changed, but only one rectangle is reported dirty.
  auto f = Frame(2);
  RECT r{8, 4, 20, 12};
  Paint(f, r, 99);
  f.dirty = {r};
  Show(0, f);
  EXPECT_EQ(tex.At(10, 6), Color(99));
  EXPECT_EQ(tex.At(0, 0), Color(1));   // outside the rectangle: still the old frame
  EXPECT_EQ(tex.At(30, 20), Color(1));
  EXPECT_EQ(CopiesInto(tex.name(), "CopySubresourceRegion"), 1u);

  // More rectangles than the 50-entry buffer: it grows and every one is copied.
  auto many = Frame(3);
  for (LONG i = 0; i < 60; ++i) {
    RECT c{i % 64, (i / 64) + 20, i % 64 + 1, (i / 64) + 21};
    Paint(many, c, 150);
    many.dirty.push_back(c);
  }
  Show(0, many);
  EXPECT_TRUE(Logged("Dirty rects after resize: hr: 0x0 out: 60, in: 60"));
  EXPECT_EQ(tex.At(59, 20), Color(150));
  EXPECT_EQ(tex.At(61, 20), Color(1));
  EXPECT_EQ(CopiesInto(tex.name(), "CopySubresourceRegion"), 61u);

  // No rectangles reported: a whole-frame copy.
  Show(0, Frame(4));
  EXPECT_EQ(tex.Pixels(), Frame(4).pixels);
}

TEST_F(SwapChainTest, StatisticsGoOutEverySixtyFirstFrame) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(DriverHost::Present(0, Frame(static_cast<std::uint8_t>(i), 8, 8)));
  ASSERT_TRUE(DriverHost::WaitFramesFinished(0, 130, kGuard));
  auto stats = DriverHost::Statistics(0);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].finishedFrames, 61u);
  EXPECT_EQ(stats[1].finishedFrames, 122u);
  EXPECT_EQ(stats[0].status, IDDCX_FRAME_STATUS_COMPLETED);
}

TEST_F(SwapChainTest, ReassigningJoinsTheOldWorkerBeforeTheNewOneStarts) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  Show(0, Frame(1));
  DriverHost::ClearJournal();
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  EXPECT_TRUE(LoggedPrefix("AssignSwapChain: Replacing existing SwapChainProcessor for monitor index 0, IDDCX_MONITOR 0x"));
  Show(0, Frame(2));  // the new worker runs
  auto j = DriverHost::Journal();
  auto deleted = std::find(j.begin(), j.end(), "SwapChainDeleted");
  auto setDevice = std::find(j.begin(), j.end(), "IddCxSwapChainSetDevice");
  ASSERT_NE(deleted, j.end());
  ASSERT_NE(setDevice, j.end());
  EXPECT_LT(deleted - j.begin(), setDevice - j.begin());
  EXPECT_EQ(Status().swapChains, 1u);
  EXPECT_EQ(DriverHost::SwapChainsAssigned(0), 2u);
}

TEST_F(SwapChainTest, FailingAcquireEndsTheWorkerAndDeletesTheSwapChain) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  Show(0, Frame(1));
  DriverHost::SetAcquireResult(0, DXGI_ERROR_ACCESS_LOST, true);
  ASSERT_TRUE(DriverHost::WaitSwapChainDeleted(0, kGuard));
  EXPECT_FALSE(DriverHost::SwapChainAlive(0));
  // Windows offers a new swap chain; the monitor presents again.
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  Show(0, Frame(2));
}

TEST_F(SwapChainTest, MismatchedTextureIsReleased) {
  EngineTexture tex(0, 32, 16);
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  Show(0, Frame(5));
  EXPECT_TRUE(Logged("Driver: Shared texture resolution does not match framebuffer 32x16 versus 64x32"));
  EXPECT_EQ(Status().textures, 0u);
  EXPECT_EQ(CopiesInto(tex.name(), "CopyResource"), 0u);
}

TEST_F(SwapChainTest, NotifyMakesEveryProcessorCopyAWholeFrame) {
  EngineTexture t0(0), t1(1);
  ASSERT_EQ(Enable(Request(2, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(1), 0);
  Show(0, Frame(1));
  Show(1, Frame(1));
  Notify();
  auto f0 = Frame(7);
  f0.dirty = {RECT{0, 0, 1, 1}};
  auto f1 = f0;
  Show(0, f0);
  Show(1, f1);
  // Both re-opened, both copied the whole frame despite the dirty rectangle.
  EXPECT_EQ(t0.Pixels(), Frame(7).pixels);
  EXPECT_EQ(t1.Pixels(), Frame(7).pixels);
  EXPECT_EQ(CopiesInto(t0.name(), "CopyResource"), 2u);
  EXPECT_EQ(CopiesInto(t1.name(), "CopyResource"), 2u);
  auto s = Status();
  EXPECT_EQ(s.swapChains, 2u);
  EXPECT_EQ(s.textures, 2u);
}

TEST_F(SwapChainTest, UnassignWithoutProcessorIsLoggedAndSucceeds) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  EXPECT_EQ(DriverHost::UnassignSwapChain(0), 0);
  EXPECT_TRUE(LoggedPrefix("UnassignSwapChain: No processing thread found for IDDCX_MONITOR 0x"));
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  EXPECT_EQ(DriverHost::UnassignSwapChain(0), 0);
  EXPECT_TRUE(LoggedPrefix("UnassignSwapChain: Successfully removed SwapChainProcessor for IDDCX_MONITOR 0x"));
  EXPECT_EQ(Status().swapChains, 0u);
}

TEST_F(SwapChainTest, DisableDepartsAndUnassignsEverySwapChain) {
  EngineTexture tex(0);
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  Show(0, Frame(3));
  EXPECT_EQ(DriverHost::Control(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, 0).status, 0);
  auto s = Status();
  EXPECT_EQ(s.swapChains, 0u);
  EXPECT_EQ(s.textures, 0u);
}

TEST_F(SwapChainTest, NotifyAndStatusStormWhileFramesFlow) {
  EngineTexture t0(0), t1(1);
  ASSERT_EQ(Enable(Request(2, LUID{}, {})).status, 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(0), 0);
  ASSERT_EQ(DriverHost::AssignSwapChain(1), 0);
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    std::uint8_t zeros[8] = {};
    while (!stop) {
      DriverHost::Control(contract::IOCTL_NOTIFY_SHARED_TEXTURE, zeros, 8, 0);
      DriverHost::Control(contract::IOCTL_GET_STATUS, nullptr, 0, 52);
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(DriverHost::Present(0, Frame(static_cast<std::uint8_t>(i), 8, 8)));
    ASSERT_TRUE(DriverHost::Present(1, Frame(static_cast<std::uint8_t>(i), 8, 8)));
  }
  EXPECT_TRUE(DriverHost::WaitFramesFinished(0, 40, kGuard));
  EXPECT_TRUE(DriverHost::WaitFramesFinished(1, 40, kGuard));
  stop = true;
  storm.join();
}

TEST_F(SwapChainTest, ActivatingThePathAssignsASwapChainAndDeactivatingTakesItBack) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  DriverHost::FollowTopology(true);
  UINT target = DriverHost::TargetIdOf(0);
  auto activate = [&] {
    UINT32 np = 0, nm = 0;
    ASSERT_EQ(GetDisplayConfigBufferSizes(QDC_ALL_PATHS, &np, &nm), 0);
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(std::max<UINT32>(np, 1));
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(std::max<UINT32>(nm, 1));
    ASSERT_EQ(QueryDisplayConfig(QDC_ALL_PATHS, &np, paths.data(), &nm, modes.data(), nullptr), 0);
    for (UINT32 i = 0; i < np; ++i) {
      auto p = paths[i];
      if (p.targetInfo.id != target || !(p.targetInfo.adapterId == DriverHost::AdapterLuid())) continue;
      p.flags = DISPLAYCONFIG_PATH_ACTIVE;
      p.sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      p.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      ASSERT_EQ(SetDisplayConfig(1, &p, 0, nullptr, SDC_APPLY | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_ALLOW_CHANGES), 0);
      return;
    }
    FAIL() << "no path for the virtual monitor";
  };
  // The path stops being active (here: the target goes unavailable, which drops its path).
  auto deactivate = [&] { ctl::display::SetAvailable(DriverHost::AdapterLuid(), target, false); };
  auto waitAlive = [](bool alive) {
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < until) {
      if (DriverHost::SwapChainAlive(0) == alive) return true;
      std::this_thread::yield();
    }
    return false;
  };
  auto outputsOfFirstGpu = [] {
    ComPtr<IDXGIFactory1> f;
    EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(f.GetAddressOf())), S_OK);
    ComPtr<IDXGIAdapter1> a;
    EXPECT_EQ(f->EnumAdapters1(0, a.GetAddressOf()), S_OK);
    std::vector<DXGI_OUTPUT_DESC> out;
    ComPtr<IDXGIOutput> o;
    for (UINT i = 0; a->EnumOutputs(i, o.ReleaseAndGetAddressOf()) == S_OK; ++i) {
      ComPtr<IDXGIOutput1> o1;
      EXPECT_EQ(o.As(&o1), S_OK);
      DXGI_OUTPUT_DESC d;
      o1->GetDesc(&d);
      out.push_back(d);
    }
    return out;
  };
  EXPECT_TRUE(outputsOfFirstGpu().empty());
  activate();
  ASSERT_TRUE(waitAlive(true));
  // The active virtual monitor shows as an output of the GPU that renders it.
  auto outputs = outputsOfFirstGpu();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].AttachedToDesktop);
  EXPECT_EQ(outputs[0].DesktopCoordinates.right - outputs[0].DesktopCoordinates.left, 1920);
  Show(0, Frame(1));
  deactivate();
  EXPECT_TRUE(waitAlive(false));
  DriverHost::FollowTopology(false);
  EXPECT_EQ(Status().swapChains, 0u);
}

}  // namespace
