// Direct3D 11 and DXGI through the backend's adapters, on Wine's Direct3D (wined3d over the X
// server's OpenGL, llvmpipe under Xvfb): the DXGI factory, adapter and output enumeration, device
// creation, the texture paths the engine takes (create, update, copy, staging map, shared open),
// the identity and reference counts of the adapters, and what a w32 pointer not made here gets.
// Where Wine's Direct3D cannot run (no X display) the tests skip, saying why.
#include "w32/d3d11.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "w32/d3d12.h"
#include "w32/dxgi.h"
#include "w32/errors.h"

namespace {
// The w32 names the SDK's macros hide from here on.
constexpr w32::HRESULT kOk = w32::S_OK;
constexpr w32::HRESULT kFalse = w32::S_FALSE;
constexpr w32::HRESULT kInvalidArg = w32::E_INVALIDARG;
constexpr w32::HRESULT kNoInterface = w32::E_NOINTERFACE;
constexpr w32::HRESULT kNotFound = w32::DXGI_ERROR_NOT_FOUND;
constexpr w32::HRESULT kUnsupported = w32::DXGI_ERROR_UNSUPPORTED;
constexpr w32::HRESULT kInvalidCall = w32::DXGI_ERROR_INVALID_CALL;
constexpr w32::HRESULT kFail = w32::E_FAIL;
constexpr w32::UINT kSdkVersion = w32::D3D11_SDK_VERSION;
}  // namespace

#include "wine_support.h"

namespace {

using w32::ComPtr;

// Why Wine's Direct3D is not there, or empty when it is.
std::string Direct3DMissing() {
  ComPtr<w32::IDXGIFactory1> factory;
  const w32::HRESULT hr =
      w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf()));
  if (hr == kUnsupported)
    return "Wine's DXGI answers DXGI_ERROR_UNSUPPORTED: wined3d needs an X display (run the suite under xvfb-run)";
  if (FAILED(hr)) return "CreateDXGIFactory1 failed with " + std::to_string(static_cast<std::uint32_t>(hr));
  return {};
}

#define SKIP_WITHOUT_DIRECT3D()                                                       \
  do {                                                                                \
    if (const std::string why = Direct3DMissing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

w32::D3D11_TEXTURE2D_DESC Desc(UINT width, UINT height, w32::D3D11_USAGE usage, UINT bind, UINT cpu, UINT misc = 0) {
  w32::D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = usage;
  d.BindFlags = bind;
  d.CPUAccessFlags = cpu;
  d.MiscFlags = misc;
  return d;
}

std::vector<std::uint32_t> Pattern(UINT width, UINT height, std::uint32_t seed) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = seed + static_cast<std::uint32_t>(i) * 0x01010101u;
  return px;
}

class Direct3D : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DIRECT3D();
    ASSERT_EQ(
        w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, w32::D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                               nullptr, 0, kSdkVersion, device_.GetAddressOf(), &level_, context_.GetAddressOf()),
        kOk);
    ASSERT_TRUE(device_);
    ASSERT_TRUE(context_);
  }

  ComPtr<w32::ID3D11Texture2D> Texture(const w32::D3D11_TEXTURE2D_DESC& d, const void* pixels = nullptr) {
    w32::D3D11_SUBRESOURCE_DATA init{pixels, d.Width * 4, 0};
    ComPtr<w32::ID3D11Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(&d, pixels ? &init : nullptr, t.GetAddressOf()), kOk);
    return t;
  }

  // The texture's pixels, read through a staging copy and Map.
  std::vector<std::uint32_t> ReadBack(w32::ID3D11Texture2D* t) {
    w32::D3D11_TEXTURE2D_DESC d{};
    t->GetDesc(&d);
    auto staging = Texture(Desc(d.Width, d.Height, w32::D3D11_USAGE_STAGING, 0, w32::D3D11_CPU_ACCESS_READ));
    if (!staging) return {};
    context_->CopyResource(staging.Get(), t);
    return Mapped(staging.Get(), d.Width, d.Height);
  }

  std::vector<std::uint32_t> Mapped(w32::ID3D11Texture2D* staging, UINT width, UINT height) {
    w32::D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(context_->Map(staging, 0, w32::D3D11_MAP_READ, 0, &m), kOk);
    if (!m.pData) return {};
    EXPECT_GE(m.RowPitch, width * 4);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height);
    for (UINT y = 0; y < height; ++y)
      std::memcpy(&px[static_cast<std::size_t>(y) * width], static_cast<const char*>(m.pData) + y * m.RowPitch,
                  width * 4);
    context_->Unmap(staging, 0);
    return px;
  }

  ComPtr<w32::ID3D11Device> device_;
  ComPtr<w32::ID3D11DeviceContext> context_;
  w32::D3D_FEATURE_LEVEL level_{};
};

TEST(Dxgi, FactoryEnumeratesAdaptersAndOutputsAsTheDesktopShowsThem) {
  SKIP_WITHOUT_DIRECT3D();
  ComPtr<w32::IDXGIFactory1> factory;
  ASSERT_EQ(
      w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf())),
      kOk);
  EXPECT_TRUE(factory->IsCurrent());

  ComPtr<w32::IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(0, adapter.GetAddressOf()), kOk);
  w32::DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(adapter->GetDesc1(&desc), kOk);
  EXPECT_NE(desc.Description[0], u'\0');
  w32::DXGI_ADAPTER_DESC plain{};
  ASSERT_EQ(adapter->GetDesc(&plain), kOk);
  EXPECT_EQ(std::u16string(plain.Description), std::u16string(desc.Description));
  EXPECT_EQ(plain.AdapterLuid.LowPart, desc.AdapterLuid.LowPart);

  // Each enumeration makes a new adapter object (on Windows, Wine and the stand-in alike); the LUID
  // tells them apart.
  ComPtr<w32::IDXGIAdapter1> again;
  ASSERT_EQ(factory->EnumAdapters1(0, again.GetAddressOf()), kOk);
  w32::DXGI_ADAPTER_DESC1 againDesc{};
  ASSERT_EQ(again->GetDesc1(&againDesc), kOk);
  EXPECT_EQ(againDesc.AdapterLuid.LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(againDesc.AdapterLuid.HighPart, desc.AdapterLuid.HighPart);
  ComPtr<w32::IDXGIAdapter> plainAdapter;
  ASSERT_EQ(factory->EnumAdapters(0, plainAdapter.GetAddressOf()), kOk);
  ComPtr<w32::IDXGIAdapter1> fromPlain;
  ASSERT_EQ(plainAdapter.As(&fromPlain), kOk);
  EXPECT_EQ(static_cast<w32::IDXGIAdapter*>(fromPlain.Get()), plainAdapter.Get());

  UINT count = 1;
  ComPtr<w32::IDXGIAdapter1> next;
  while (factory->EnumAdapters1(count, next.ReleaseAndGetAddressOf()) == kOk) ++count;
  EXPECT_EQ(factory->EnumAdapters1(count, next.ReleaseAndGetAddressOf()), kNotFound);
  EXPECT_FALSE(next);

  // The first output is the primary monitor, with the handle and rectangle user32 gives it.
  ComPtr<w32::IDXGIOutput> output;
  ASSERT_EQ(adapter->EnumOutputs(0, output.GetAddressOf()), kOk);
  w32::DXGI_OUTPUT_DESC out{};
  ASSERT_EQ(output->GetDesc(&out), kOk);
  const HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  EXPECT_EQ(reinterpret_cast<void*>(out.Monitor), reinterpret_cast<void*>(primary));
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(::GetMonitorInfoW(primary, &info));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(out.DeviceName)), std::wstring(info.szDevice));
  EXPECT_EQ(out.DesktopCoordinates.right - out.DesktopCoordinates.left, info.rcMonitor.right - info.rcMonitor.left);
  EXPECT_EQ(out.DesktopCoordinates.bottom - out.DesktopCoordinates.top, info.rcMonitor.bottom - info.rcMonitor.top);
  EXPECT_TRUE(out.AttachedToDesktop);
  UINT outputs = 1;
  ComPtr<w32::IDXGIOutput> more;
  while (adapter->EnumOutputs(outputs, more.ReleaseAndGetAddressOf()) == kOk) ++outputs;
  EXPECT_EQ(adapter->EnumOutputs(outputs, more.ReleaseAndGetAddressOf()), kNotFound);

  // Parents lead back to the same objects.
  ComPtr<w32::IDXGIAdapter1> parent;
  ASSERT_EQ(output->GetParent(w32::iid_of<w32::IDXGIAdapter1>(), reinterpret_cast<void**>(parent.GetAddressOf())), kOk);
  EXPECT_EQ(parent.Get(), adapter.Get());
  ComPtr<w32::IDXGIFactory1> adapterParent;
  ASSERT_EQ(
      adapter->GetParent(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(adapterParent.GetAddressOf())),
      kOk);
  EXPECT_EQ(adapterParent.Get(), factory.Get());
}

TEST(Dxgi, NewerFactoriesFindTheAdapterByLuidAndPreference) {
  SKIP_WITHOUT_DIRECT3D();
  ComPtr<w32::IDXGIFactory2> factory2;
  ASSERT_EQ(
      w32::CreateDXGIFactory2(0, w32::iid_of<w32::IDXGIFactory2>(), reinterpret_cast<void**>(factory2.GetAddressOf())),
      kOk);
  ComPtr<w32::IDXGIAdapter1> first;
  ASSERT_EQ(factory2->EnumAdapters1(0, first.GetAddressOf()), kOk);
  w32::DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(first->GetDesc1(&desc), kOk);

  ComPtr<w32::IDXGIFactory4> factory4;
  ASSERT_EQ(factory2.As(&factory4), kOk);
  EXPECT_EQ(factory4->GetCreationFlags(), 0u);
  ComPtr<w32::IDXGIAdapter1> byLuid;
  ASSERT_EQ(factory4->EnumAdapterByLuid(desc.AdapterLuid, w32::iid_of<w32::IDXGIAdapter1>(),
                                        reinterpret_cast<void**>(byLuid.GetAddressOf())),
            kOk);
  w32::DXGI_ADAPTER_DESC1 byLuidDesc{};
  ASSERT_EQ(byLuid->GetDesc1(&byLuidDesc), kOk);
  EXPECT_EQ(std::u16string(byLuidDesc.Description), std::u16string(desc.Description));
  w32::LUID unknown{desc.AdapterLuid.LowPart + 0x1000, desc.AdapterLuid.HighPart};
  ComPtr<w32::IDXGIAdapter1> none;
  EXPECT_EQ(factory4->EnumAdapterByLuid(unknown, w32::iid_of<w32::IDXGIAdapter1>(),
                                        reinterpret_cast<void**>(none.GetAddressOf())),
            kNotFound);
  EXPECT_FALSE(none);

  ComPtr<w32::IDXGIFactory6> factory6;
  ASSERT_EQ(factory2.As(&factory6), kOk);
  ComPtr<w32::IDXGIAdapter1> preferred;
  ASSERT_EQ(factory6->EnumAdapterByGpuPreference(0, w32::DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                 w32::iid_of<w32::IDXGIAdapter1>(),
                                                 reinterpret_cast<void**>(preferred.GetAddressOf())),
            kOk);
  EXPECT_TRUE(preferred);
}

TEST_F(Direct3D, DeviceAnswersItsContextAdapterAndFeatureLevel) {
  EXPECT_GE(level_, w32::D3D_FEATURE_LEVEL_10_0);
  EXPECT_EQ(device_->GetFeatureLevel(), level_);
  EXPECT_EQ(device_->GetDeviceRemovedReason(), kOk);

  // The context and device objects are the same ones however they are reached.
  ComPtr<w32::ID3D11DeviceContext> context;
  device_->GetImmediateContext(context.GetAddressOf());
  EXPECT_EQ(context.Get(), context_.Get());
  ComPtr<w32::ID3D11Device> owner;
  context_->GetDevice(owner.GetAddressOf());
  EXPECT_EQ(owner.Get(), device_.Get());
  ComPtr<w32::ID3D11Device1> device1;
  ASSERT_EQ(device_.As(&device1), kOk);
  ComPtr<w32::ID3D11DeviceContext1> context1;
  device1->GetImmediateContext1(context1.GetAddressOf());
  EXPECT_EQ(static_cast<w32::ID3D11DeviceContext*>(context1.Get()), context_.Get());

  // The DXGI side: the device's adapter is the factory's first adapter.
  ComPtr<w32::IDXGIDevice1> dxgi;
  ASSERT_EQ(device_.As(&dxgi), kOk);
  ComPtr<w32::IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi->GetAdapter(adapter.GetAddressOf()), kOk);
  w32::DXGI_ADAPTER_DESC desc{};
  ASSERT_EQ(adapter->GetDesc(&desc), kOk);
  ComPtr<w32::IDXGIFactory1> factory;
  ASSERT_EQ(
      w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf())),
      kOk);
  ComPtr<w32::IDXGIAdapter1> first;
  ASSERT_EQ(factory->EnumAdapters1(0, first.GetAddressOf()), kOk);
  w32::DXGI_ADAPTER_DESC1 firstDesc{};
  ASSERT_EQ(first->GetDesc1(&firstDesc), kOk);
  EXPECT_EQ(desc.AdapterLuid.LowPart, firstDesc.AdapterLuid.LowPart);
  EXPECT_EQ(desc.AdapterLuid.HighPart, firstDesc.AdapterLuid.HighPart);
  UINT latency = 0;
  ASSERT_EQ(dxgi->SetMaximumFrameLatency(2), kOk);
  ASSERT_EQ(dxgi->GetMaximumFrameLatency(&latency), kOk);
  EXPECT_EQ(latency, 2u);

  // A device on a given adapter takes D3D_DRIVER_TYPE_UNKNOWN. Windows refuses any other type with
  // E_INVALIDARG; Wine 8 makes the device (README.md).
  ComPtr<w32::ID3D11Device> onAdapter;
  w32::D3D_FEATURE_LEVEL level{};
  ASSERT_EQ(w32::D3D11CreateDevice(first.Get(), w32::D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, kSdkVersion,
                                   onAdapter.GetAddressOf(), &level, nullptr),
            kOk);
  EXPECT_GE(level, w32::D3D_FEATURE_LEVEL_10_0);
  ComPtr<w32::ID3D11Device> mismatched;
  const w32::HRESULT hr = w32::D3D11CreateDevice(first.Get(), w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                                 kSdkVersion, mismatched.GetAddressOf(), nullptr, nullptr);
  EXPECT_TRUE(hr == kInvalidArg || hr == kOk) << hr;
  EXPECT_EQ(bool(mismatched), hr == kOk);
}

TEST(Direct3DCreation, ArgumentErrorsAnswerAsWindowsDoesOrAsWine8Does) {
  SKIP_WITHOUT_DIRECT3D();
  // Windows refuses each with E_INVALIDARG; Wine 8 answers `wine` (README.md).
  const w32::D3D_FEATURE_LEVEL level11 = w32::D3D_FEATURE_LEVEL_11_0;
  struct Case {
    const char* what;
    w32::D3D_DRIVER_TYPE type;
    const w32::D3D_FEATURE_LEVEL* levels;
    UINT count;
    UINT sdk;
    w32::HRESULT wine;
  };
  const Case cases[] = {
      {"another SDK version", w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, kSdkVersion + 1, kOk},
      {"a level list of length 0", w32::D3D_DRIVER_TYPE_HARDWARE, &level11, 0, kSdkVersion, kFail},
      {"D3D_DRIVER_TYPE_UNKNOWN without an adapter", w32::D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, kSdkVersion, kFail},
  };
  for (const Case& c : cases) {
    ComPtr<w32::ID3D11Device> device;
    const w32::HRESULT hr = w32::D3D11CreateDevice(nullptr, c.type, nullptr, 0, c.levels, c.count, c.sdk,
                                                   device.GetAddressOf(), nullptr, nullptr);
    EXPECT_TRUE(hr == kInvalidArg || hr == c.wine) << c.what << ": " << hr;
    EXPECT_EQ(bool(device), hr == kOk) << c.what;
  }
}

TEST_F(Direct3D, CreationFlagsAreTheOnesTheDeviceWasMadeWith) {
  // Windows answers the flags given; Wine 8 answers 0 (README.md).
  const UINT flags = device_->GetCreationFlags();
  EXPECT_TRUE(flags == w32::D3D11_CREATE_DEVICE_BGRA_SUPPORT || flags == 0) << flags;
}

TEST_F(Direct3D, WarpDeviceMakesTexturesToo) {
  ComPtr<w32::ID3D11Device> warp;
  ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, kSdkVersion,
                                   warp.GetAddressOf(), nullptr, nullptr),
            kOk);
  const auto d = Desc(8, 8, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0);
  ComPtr<w32::ID3D11Texture2D> t;
  EXPECT_EQ(warp->CreateTexture2D(&d, nullptr, t.GetAddressOf()), kOk);
}

TEST_F(Direct3D, TextureRoundTripsThroughUpdateCopyAndStagingMap) {
  constexpr UINT kW = 16, kH = 8;
  const auto initial = Pattern(kW, kH, 0x10203040u);
  auto texture = Texture(Desc(kW, kH, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0), initial.data());
  ASSERT_TRUE(texture);
  w32::D3D11_TEXTURE2D_DESC got{};
  texture->GetDesc(&got);
  EXPECT_EQ(got.Width, kW);
  EXPECT_EQ(got.Height, kH);
  EXPECT_EQ(got.Format, w32::DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(got.Usage, w32::D3D11_USAGE_DEFAULT);
  EXPECT_EQ(got.BindFlags, w32::D3D11_BIND_SHADER_RESOURCE);
  w32::D3D11_RESOURCE_DIMENSION dimension{};
  texture->GetType(&dimension);
  EXPECT_EQ(dimension, w32::D3D11_RESOURCE_DIMENSION_TEXTURE2D);
  EXPECT_EQ(ReadBack(texture.Get()), initial);

  // UpdateSubresource of the whole texture, then of a box.
  const auto whole = Pattern(kW, kH, 0x01020304u);
  context_->UpdateSubresource(texture.Get(), 0, nullptr, whole.data(), kW * 4, 0);
  auto expected = whole;
  const w32::D3D11_BOX box{2, 1, 0, 6, 3, 1};
  const std::vector<std::uint32_t> patch(4 * 2, 0xCAFEF00Du);
  context_->UpdateSubresource(texture.Get(), 0, &box, patch.data(), 4 * 4, 0);
  for (UINT y = 1; y < 3; ++y)
    for (UINT x = 2; x < 6; ++x) expected[y * kW + x] = 0xCAFEF00Du;
  EXPECT_EQ(ReadBack(texture.Get()), expected);

  // CopySubresourceRegion of a box to another place of a staging texture.
  auto staging = Texture(Desc(kW, kH, w32::D3D11_USAGE_STAGING, 0, w32::D3D11_CPU_ACCESS_READ));
  ASSERT_TRUE(staging);
  context_->CopyResource(staging.Get(), texture.Get());
  const w32::D3D11_BOX source{0, 0, 0, 4, 2, 1};
  context_->CopySubresourceRegion(staging.Get(), 0, 10, 5, 0, texture.Get(), 0, &source);
  context_->Flush();
  for (UINT y = 0; y < 2; ++y)
    for (UINT x = 0; x < 4; ++x) expected[(5 + y) * kW + 10 + x] = expected[y * kW + x];
  EXPECT_EQ(Mapped(staging.Get(), kW, kH), expected);
}

TEST_F(Direct3D, TextureChecksAnswerAsWindowsDoes) {
  // Windows's answers; Wine 8 makes some textures Windows refuses (README.md).
  struct Case {
    const char* what;
    w32::D3D11_TEXTURE2D_DESC desc;
    w32::HRESULT windows;
    bool wineMakesIt;
  };
  const Case cases[] = {
      {"zero width", Desc(0, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0), kInvalidArg, false},
      {"staging without CPU access", Desc(4, 4, w32::D3D11_USAGE_STAGING, 0, 0), kInvalidArg, false},
      {"staging bound to the pipeline",
       Desc(4, 4, w32::D3D11_USAGE_STAGING, w32::D3D11_BIND_SHADER_RESOURCE, w32::D3D11_CPU_ACCESS_READ), kInvalidArg,
       false},
      {"default usage with CPU access",
       Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, w32::D3D11_CPU_ACCESS_READ), kInvalidArg,
       true},
      {"immutable without initial data", Desc(4, 4, w32::D3D11_USAGE_IMMUTABLE, w32::D3D11_BIND_SHADER_RESOURCE, 0),
       kInvalidArg, true},
      {"NT handle without a sharing flag",
       Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0,
            w32::D3D11_RESOURCE_MISC_SHARED_NTHANDLE),
       kInvalidArg, true},
      {"shared and keyed mutex together",
       Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0,
            w32::D3D11_RESOURCE_MISC_SHARED | w32::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX),
       kInvalidArg, true},
  };
  for (const Case& c : cases) {
    ComPtr<w32::ID3D11Texture2D> t;
    const w32::HRESULT hr = device_->CreateTexture2D(&c.desc, nullptr, t.GetAddressOf());
    if (c.wineMakesIt) {
      EXPECT_TRUE(hr == c.windows || hr == kOk) << c.what << ": " << hr;
    } else {
      EXPECT_EQ(hr, c.windows) << c.what;
    }
    EXPECT_EQ(bool(t), hr == kOk) << c.what;
  }

  // Without an out-parameter the call only checks (Wine 8 would write through the null pointer:
  // the backend makes and releases the texture there).
  const auto valid = Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0);
  EXPECT_EQ(device_->CreateTexture2D(&valid, nullptr, nullptr), kFalse);
  const auto invalid = Desc(0, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0);
  EXPECT_EQ(device_->CreateTexture2D(&invalid, nullptr, nullptr), kInvalidArg);
  ComPtr<w32::ID3D11Texture2D> none;
  EXPECT_EQ(device_->CreateTexture2D(nullptr, nullptr, none.GetAddressOf()), kInvalidArg);

  // Map needs the matching CPU access, subresource 0 of this one-level texture, and one map at a time.
  auto gpuOnly = Texture(Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0));
  ASSERT_TRUE(gpuOnly);
  w32::D3D11_MAPPED_SUBRESOURCE m{};
  EXPECT_EQ(context_->Map(gpuOnly.Get(), 0, w32::D3D11_MAP_READ, 0, &m), kInvalidArg);
  auto staging = Texture(Desc(4, 4, w32::D3D11_USAGE_STAGING, 0, w32::D3D11_CPU_ACCESS_READ));
  ASSERT_TRUE(staging);
  EXPECT_EQ(context_->Map(staging.Get(), 0, w32::D3D11_MAP_WRITE, 0, &m), kInvalidArg);
  EXPECT_EQ(context_->Map(staging.Get(), 0, w32::D3D11_MAP_WRITE_DISCARD, 0, &m), kInvalidArg);
  EXPECT_EQ(context_->Map(staging.Get(), 1, w32::D3D11_MAP_READ, 0, &m), kInvalidArg);
  EXPECT_EQ(context_->Map(nullptr, 0, w32::D3D11_MAP_READ, 0, &m), kInvalidArg);
  ASSERT_EQ(context_->Map(staging.Get(), 0, w32::D3D11_MAP_READ, 0, &m), kOk);
  w32::D3D11_MAPPED_SUBRESOURCE twice{};
  EXPECT_TRUE(FAILED(context_->Map(staging.Get(), 0, w32::D3D11_MAP_READ, 0, &twice)));
  context_->Unmap(staging.Get(), 0);
}

TEST_F(Direct3D, NullOutParametersAnswerAsWindowsDoes) {
  ComPtr<w32::IDXGIFactory1> factory;
  ASSERT_EQ(
      w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf())),
      kOk);
  EXPECT_EQ(w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), nullptr), kInvalidArg);
  EXPECT_EQ(factory->EnumAdapters1(0, nullptr), kInvalidCall);
  EXPECT_EQ(factory->EnumAdapters(0, nullptr), kInvalidCall);
  ComPtr<w32::IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(0, adapter.GetAddressOf()), kOk);
  EXPECT_EQ(adapter->EnumOutputs(0, nullptr), kInvalidArg);
  // A device call without device or context only checks.
  w32::D3D_FEATURE_LEVEL level{};
  EXPECT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, kSdkVersion, nullptr,
                                   &level, nullptr),
            kFalse);
  EXPECT_GE(level, w32::D3D_FEATURE_LEVEL_10_0);
  // A frame latency above 16 is refused.
  ComPtr<w32::IDXGIDevice1> dxgi;
  ASSERT_EQ(device_.As(&dxgi), kOk);
  UINT latency = 0;
  ASSERT_EQ(dxgi->GetMaximumFrameLatency(&latency), kOk);
  EXPECT_EQ(latency, 3u);
  EXPECT_EQ(dxgi->SetMaximumFrameLatency(17), kInvalidCall);
}

TEST_F(Direct3D, AdaptersKeepIdentityAndTheirOwnCounts) {
  auto texture = Texture(Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->AddRef(), 2u);
  EXPECT_EQ(texture->Release(), 1u);

  // Each interface of one object leads back to the same object and the same IUnknown.
  ComPtr<w32::IDXGIResource> resource;
  ASSERT_EQ(texture.As(&resource), kOk);
  ComPtr<w32::ID3D11Texture2D> back;
  ASSERT_EQ(resource.As(&back), kOk);
  EXPECT_EQ(back.Get(), texture.Get());
  ComPtr<w32::IUnknown> a, b;
  ASSERT_EQ(texture.As(&a), kOk);
  ASSERT_EQ(resource.As(&b), kOk);
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<w32::ID3D11Device> device;
  texture->GetDevice(device.GetAddressOf());
  EXPECT_EQ(device.Get(), device_.Get());
  ComPtr<w32::ID3D11Device> viaDxgi;
  ASSERT_EQ(resource->GetDevice(w32::iid_of<w32::ID3D11Device>(), reinterpret_cast<void**>(viaDxgi.GetAddressOf())),
            kOk);
  EXPECT_EQ(viaDxgi.Get(), device_.Get());
  // A texture is not a factory; its own interfaces only.
  ComPtr<w32::IDXGIFactory1> notFactory;
  EXPECT_EQ(texture.As(&notFactory), kNoInterface);

  // A texture keeps its device alive after the program's last device reference goes.
  const auto pixels = Pattern(4, 4, 0x55000000u);
  context_->UpdateSubresource(texture.Get(), 0, nullptr, pixels.data(), 16, 0);
  device.Reset();
  viaDxgi.Reset();
  context_.Reset();
  device_.Reset();
  ComPtr<w32::ID3D11Device> kept;
  texture->GetDevice(kept.GetAddressOf());
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->GetFeatureLevel(), w32::D3D_FEATURE_LEVEL_10_0);
  device_ = kept;
  device_->GetImmediateContext(context_.GetAddressOf());
  EXPECT_EQ(ReadBack(texture.Get()), pixels);
}

// A w32 object the backend did not make: the calls refuse it instead of handing it to Direct3D.
class Foreign final : public w32::ID3D11Texture2D {
 public:
  w32::HRESULT QueryInterface(const w32::IID&, void** pp) override {
    *pp = nullptr;
    return kNoInterface;
  }
  w32::ULONG AddRef() override { return 1; }
  w32::ULONG Release() override { return 1; }
  void GetDevice(w32::ID3D11Device** pp) override { *pp = nullptr; }
  void GetType(w32::D3D11_RESOURCE_DIMENSION* d) override { *d = w32::D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void GetDesc(w32::D3D11_TEXTURE2D_DESC* d) override { *d = Desc(4, 4, w32::D3D11_USAGE_STAGING, 0, 0x20000); }
};

TEST_F(Direct3D, ObjectsNotMadeHereAreRefused) {
  Foreign foreign;
  w32::D3D11_MAPPED_SUBRESOURCE m{};
  EXPECT_EQ(context_->Map(&foreign, 0, w32::D3D11_MAP_READ, 0, &m), kInvalidArg);
  auto texture = Texture(Desc(4, 4, w32::D3D11_USAGE_STAGING, 0, w32::D3D11_CPU_ACCESS_READ));
  ASSERT_TRUE(texture);
  context_->CopyResource(texture.Get(), &foreign);  // nothing happens
  context_->CopyResource(&foreign, texture.Get());
  ComPtr<w32::ID3D11Device> device;
  EXPECT_EQ(w32::D3D11CreateDevice(reinterpret_cast<w32::IDXGIAdapter*>(static_cast<w32::IUnknown*>(&foreign)),
                                   w32::D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, kSdkVersion,
                                   device.GetAddressOf(), nullptr, nullptr),
            kInvalidArg);
}

TEST_F(Direct3D, SharedTextureOpensOnAnotherDevice) {
  constexpr UINT kW = 8, kH = 4;
  const auto pixels = Pattern(kW, kH, 0x0A0B0C0Du);
  auto shared = Texture(
      Desc(kW, kH, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0, w32::D3D11_RESOURCE_MISC_SHARED),
      pixels.data());
  ASSERT_TRUE(shared);
  ComPtr<w32::IDXGIResource> resource;
  ASSERT_EQ(shared.As(&resource), kOk);
  w32::HANDLE handle = nullptr;
  const w32::HRESULT hr = resource->GetSharedHandle(&handle);
  if (hr == static_cast<w32::HRESULT>(E_NOTIMPL))
    GTEST_SKIP() << "Wine's IDXGIResource::GetSharedHandle answers E_NOTIMPL: shared textures are not there";
  ASSERT_EQ(hr, kOk);
  ASSERT_NE(handle, nullptr);

  ComPtr<w32::ID3D11Device> other;
  ComPtr<w32::ID3D11DeviceContext> otherContext;
  ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, kSdkVersion,
                                   other.GetAddressOf(), nullptr, otherContext.GetAddressOf()),
            kOk);
  ComPtr<w32::ID3D11Texture2D> opened;
  ASSERT_EQ(other->OpenSharedResource(handle, w32::iid_of<w32::ID3D11Texture2D>(),
                                      reinterpret_cast<void**>(opened.GetAddressOf())),
            kOk);
  w32::D3D11_TEXTURE2D_DESC d{};
  opened->GetDesc(&d);
  EXPECT_EQ(d.Width, kW);
  EXPECT_EQ(d.Height, kH);
  ComPtr<w32::ID3D11Device> owner;
  opened->GetDevice(owner.GetAddressOf());
  EXPECT_EQ(owner.Get(), other.Get());
}

TEST_F(Direct3D, NtHandleSharingNeedsResource1) {
  auto texture = Texture(Desc(4, 4, w32::D3D11_USAGE_DEFAULT, w32::D3D11_BIND_SHADER_RESOURCE, 0,
                              w32::D3D11_RESOURCE_MISC_SHARED_NTHANDLE | w32::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
  ASSERT_TRUE(texture);
  ComPtr<w32::IDXGIResource1> resource1;
  const w32::HRESULT hr = texture.As(&resource1);
  if (hr == kNoInterface) GTEST_SKIP() << "Wine's textures have no IDXGIResource1: no NT-handle sharing";
  ASSERT_EQ(hr, kOk);
  w32::HANDLE handle = nullptr;
  ASSERT_EQ(resource1->CreateSharedHandle(nullptr, 0x80000000u | 1u, nullptr, &handle), kOk);
  ComPtr<w32::ID3D11Device1> device1;
  ASSERT_EQ(device_.As(&device1), kOk);
  ComPtr<w32::ID3D11Texture2D> opened;
  EXPECT_EQ(device1->OpenSharedResource1(handle, w32::iid_of<w32::ID3D11Texture2D>(),
                                         reinterpret_cast<void**>(opened.GetAddressOf())),
            kOk);
  ::CloseHandle(handle);
}

TEST_F(Direct3D, CompositionSwapChainPresentsItsBuffer) {
  ComPtr<w32::IDXGIFactory2> factory;
  ASSERT_EQ(
      w32::CreateDXGIFactory2(0, w32::iid_of<w32::IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf())),
      kOk);
  w32::DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = 64;
  desc.Height = 32;
  desc.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = w32::DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.SwapEffect = w32::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  desc.AlphaMode = w32::DXGI_ALPHA_MODE_PREMULTIPLIED;
  ComPtr<w32::IDXGISwapChain1> chain;
  const w32::HRESULT hr = factory->CreateSwapChainForComposition(device_.Get(), &desc, nullptr, chain.GetAddressOf());
  if (hr == static_cast<w32::HRESULT>(E_NOTIMPL))
    GTEST_SKIP() << "Wine's CreateSwapChainForComposition answers E_NOTIMPL: no composition swap chains";
  ASSERT_EQ(hr, kOk);
  w32::DXGI_SWAP_CHAIN_DESC1 got{};
  ASSERT_EQ(chain->GetDesc1(&got), kOk);
  EXPECT_EQ(got.Width, 64u);
  ComPtr<w32::ID3D11Texture2D> buffer;
  ASSERT_EQ(chain->GetBuffer(0, w32::iid_of<w32::ID3D11Texture2D>(), reinterpret_cast<void**>(buffer.GetAddressOf())),
            kOk);
  EXPECT_EQ(chain->Present(1, 0), kOk);
}

TEST(Direct3DDebug, DebugDeviceGivesItsInfoQueue) {
  SKIP_WITHOUT_DIRECT3D();
  ComPtr<w32::ID3D11Device> device;
  const w32::HRESULT hr =
      w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, w32::D3D11_CREATE_DEVICE_DEBUG, nullptr,
                             0, kSdkVersion, device.GetAddressOf(), nullptr, nullptr);
  if (FAILED(hr))
    GTEST_SKIP() << "no debug layer: D3D11CreateDevice answers " << std::hex << static_cast<std::uint32_t>(hr);
  ComPtr<w32::ID3D11InfoQueue> queue;
  const w32::HRESULT q = device.As(&queue);
  if (q == kNoInterface) GTEST_SKIP() << "Wine 8 makes debug devices without an ID3D11InfoQueue";
  ASSERT_EQ(q, kOk);
  queue->ClearStoredMessages();
  EXPECT_EQ(queue->GetNumStoredMessagesAllowedByRetrievalFilter(), 0u);
  ComPtr<w32::ID3D11Device> back;
  ASSERT_EQ(queue.As(&back), kOk);
  EXPECT_EQ(back.Get(), device.Get());
}

TEST(Direct3D12, ProbeAnswersOnTheFirstAdapter) {
  SKIP_WITHOUT_DIRECT3D();
  const w32::HRESULT hr =
      w32::D3D12CreateDevice(nullptr, w32::D3D_FEATURE_LEVEL_11_0, w32::iid_of<w32::ID3D12Device>(), nullptr);
  if (FAILED(hr))
    GTEST_SKIP() << "D3D12CreateDevice answers " << std::hex << static_cast<std::uint32_t>(hr)
                 << ": Wine's Direct3D 12 needs vkd3d and a Vulkan driver (libvkd3d1, mesa-vulkan-drivers)";
  EXPECT_EQ(hr, kFalse);  // a probe only
  ComPtr<w32::IDXGIFactory1> factory;
  ASSERT_EQ(
      w32::CreateDXGIFactory1(w32::iid_of<w32::IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf())),
      kOk);
  ComPtr<w32::IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(0, adapter.GetAddressOf()), kOk);
  ComPtr<w32::ID3D12Device> device;
  ASSERT_EQ(w32::D3D12CreateDevice(adapter.Get(), w32::D3D_FEATURE_LEVEL_11_0, w32::iid_of<w32::ID3D12Device>(),
                                   reinterpret_cast<void**>(device.GetAddressOf())),
            kOk);
  ComPtr<w32::IUnknown> unknown;
  EXPECT_EQ(device.As(&unknown), kOk);
  // A value that is no feature level.
  EXPECT_EQ(w32::D3D12CreateDevice(adapter.Get(), static_cast<w32::D3D_FEATURE_LEVEL>(0xd000),
                                   w32::iid_of<w32::ID3D12Device>(), nullptr),
            kInvalidArg);
}

}  // namespace
