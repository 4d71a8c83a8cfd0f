// Direct3D 11 / DXGI stand-in: adapters from the topology, device creation rules, textures and
// copies, and named shared textures across devices and processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/security.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

using namespace w32;

namespace {

class D3D11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::D3D11::ClearFailures();
    ctl::D3D11::ClearCopyJournal();
    ctl::D3D11::SeedAdapter(LUID{0x1001, 0}, "GPU Arc B", 0x8086, 0x56A0);
    ctl::D3D11::SeedAdapter(LUID{0x2002, 1}, "Other", 0x10DE, 0x2204);
  }
  void TearDown() override { ctl::D3D11::ClearFailures(); }

  ComPtr<ID3D11Device> MakeDevice(UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT) {
    ComPtr<ID3D11Device> d;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, nullptr, 0, D3D11_SDK_VERSION,
                                d.GetAddressOf(), nullptr, nullptr),
              S_OK);
    return d;
  }
  static D3D11_TEXTURE2D_DESC Desc(UINT w, UINT h, D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu = 0,
                                   UINT misc = 0) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = usage;
    d.BindFlags = usage == D3D11_USAGE_STAGING ? 0 : D3D11_BIND_SHADER_RESOURCE;
    d.CPUAccessFlags = cpu;
    d.MiscFlags = misc;
    return d;
  }
  static std::vector<std::uint8_t> Pattern(UINT w, UINT h, std::uint8_t seed) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return p;
  }
  // Reads a texture back through a staging copy and Map, as the engine does.
  static std::vector<std::uint8_t> ReadBack(ID3D11Device* dev, ID3D11Texture2D* tex) {
    D3D11_TEXTURE2D_DESC d;
    tex->GetDesc(&d);
    auto sd = Desc(d.Width, d.Height, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    sd.Format = d.Format;
    ComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(dev->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()), S_OK);
    ComPtr<ID3D11DeviceContext> ctx;
    dev->GetImmediateContext(ctx.GetAddressOf());
    ctx->CopyResource(staging.Get(), tex);
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(m.pData),
                                  static_cast<const std::uint8_t*>(m.pData) + static_cast<std::size_t>(m.RowPitch) * d.Height);
    ctx->Unmap(staging.Get(), 0);
    return out;
  }

  testsupport::ScopedSimRoot root_;
};

TEST_F(D3D11Test, FactoryListsTopologyAdaptersThenTheSoftwareAdapter) {
  ComPtr<IDXGIFactory1> f;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(f.GetAddressOf())), S_OK);
  std::vector<DXGI_ADAPTER_DESC1> descs;
  ComPtr<IDXGIAdapter1> a;
  for (UINT i = 0; f->EnumAdapters1(i, a.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++i) {
    DXGI_ADAPTER_DESC1 d;
    ASSERT_EQ(a->GetDesc1(&d), S_OK);
    descs.push_back(d);
  }
  ASSERT_EQ(descs.size(), 3u);
  EXPECT_EQ(std::u16string(descs[0].Description), u"GPU Arc B");
  EXPECT_EQ(descs[0].VendorId, 0x8086u);
  EXPECT_EQ(descs[0].DeviceId, 0x56A0u);
  EXPECT_EQ(descs[0].AdapterLuid, (LUID{0x1001, 0}));
  EXPECT_EQ(descs[1].VendorId, 0x10DEu);
  EXPECT_EQ(descs[1].AdapterLuid, (LUID{0x2002, 1}));
  EXPECT_EQ(descs[2].Flags, DXGI_ADAPTER_FLAG_SOFTWARE);
  EXPECT_EQ(f->IsCurrent(), TRUE);
  ctl::D3D11::SeedAdapter(LUID{0x3003, 0}, "Late", 0x1002);
  EXPECT_EQ(f->IsCurrent(), FALSE);

  ComPtr<IDXGIFactory4> f4;
  ASSERT_EQ(f.As(&f4), S_OK);
  ComPtr<IDXGIAdapter1> byLuid;
  EXPECT_EQ(f4->EnumAdapterByLuid(LUID{0x2002, 1}, IID_PPV_ARGS(byLuid.GetAddressOf())), S_OK);
  EXPECT_EQ(f4->EnumAdapterByLuid(LUID{0x9999, 0}, IID_PPV_ARGS(byLuid.ReleaseAndGetAddressOf())),
            DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(byLuid.Get(), nullptr);
}

// The codes DXGI answers for a missing out-parameter and an out-of-range frame latency.
TEST_F(D3D11Test, DxgiArgumentErrorsAreTheCodesWindowsGives) {
  ComPtr<IDXGIFactory1> f;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(f.GetAddressOf())), S_OK);
  EXPECT_EQ(f->EnumAdapters1(0, nullptr), DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(f->EnumAdapters(0, nullptr), DXGI_ERROR_INVALID_CALL);
  ComPtr<IDXGIAdapter1> a;
  ASSERT_EQ(f->EnumAdapters1(0, a.GetAddressOf()), S_OK);
  EXPECT_EQ(a->EnumOutputs(0, nullptr), E_INVALIDARG);

  auto device = MakeDevice();
  ComPtr<IDXGIDevice1> dxgi;
  ASSERT_EQ(device.As(&dxgi), S_OK);
  UINT latency = 0;
  ASSERT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
  EXPECT_EQ(latency, 3u);
  EXPECT_EQ(dxgi->SetMaximumFrameLatency(17), DXGI_ERROR_INVALID_CALL);
  ASSERT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
  EXPECT_EQ(latency, 3u);
  EXPECT_EQ(dxgi->SetMaximumFrameLatency(16), S_OK);
}

TEST_F(D3D11Test, OutputsAreTheAdaptersAttachedMonitors) {
  ctl::display::SeedLaptop({1920, 1200, 60});
  ComPtr<IDXGIFactory1> f;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(f.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter1> a;
  bool found = false;
  for (UINT i = 0; f->EnumAdapters1(i, a.ReleaseAndGetAddressOf()) == S_OK; ++i) {
    DXGI_ADAPTER_DESC1 d;
    a->GetDesc1(&d);
    ComPtr<IDXGIOutput> o;
    if (!(d.AdapterLuid == ctl::display::kGpuLuid)) {
      EXPECT_EQ(a->EnumOutputs(0, o.GetAddressOf()), DXGI_ERROR_NOT_FOUND);
      continue;
    }
    found = true;
    ASSERT_EQ(a->EnumOutputs(0, o.GetAddressOf()), S_OK);
    DXGI_OUTPUT_DESC od;
    ASSERT_EQ(o->GetDesc(&od), S_OK);
    EXPECT_EQ(std::u16string(od.DeviceName).rfind(u"\\\\.\\DISPLAY", 0), 0u);
    EXPECT_EQ(od.DesktopCoordinates, (RECT{0, 0, 1920, 1200}));
    EXPECT_TRUE(od.AttachedToDesktop);
    EXPECT_NE(od.Monitor, nullptr);
    EXPECT_EQ(a->EnumOutputs(1, o.ReleaseAndGetAddressOf()), DXGI_ERROR_NOT_FOUND);
  }
  EXPECT_TRUE(found);
}

TEST_F(D3D11Test, DeviceCreationFollowsTheDriverTypeRules) {
  ComPtr<IDXGIFactory1> f;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(f.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter1> other;
  ASSERT_EQ(f->EnumAdapters1(1, other.GetAddressOf()), S_OK);
  ComPtr<ID3D11Device> d;
  // An explicit adapter needs D3D_DRIVER_TYPE_UNKNOWN, and UNKNOWN needs an adapter.
  EXPECT_EQ(D3D11CreateDevice(other.Get(), D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              d.GetAddressOf(), nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              d.GetAddressOf(), nullptr, nullptr),
            E_INVALIDARG);
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL got{};
  ComPtr<ID3D11DeviceContext> ctx;
  ASSERT_EQ(D3D11CreateDevice(other.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
                              2, D3D11_SDK_VERSION, d.GetAddressOf(), &got, ctx.GetAddressOf()),
            S_OK);
  EXPECT_EQ(got, D3D_FEATURE_LEVEL_11_1);
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(d.As(&dxgi), S_OK);
  ComPtr<IDXGIAdapter> owner;
  ASSERT_EQ(dxgi->GetAdapter(owner.GetAddressOf()), S_OK);
  DXGI_ADAPTER_DESC ad;
  owner->GetDesc(&ad);
  EXPECT_EQ(ad.AdapterLuid, (LUID{0x2002, 1}));
  ComPtr<ID3D11Device1> d1;
  EXPECT_EQ(d.As(&d1), S_OK);
  ComPtr<ID3D11InfoQueue> iq;
  EXPECT_EQ(d.As(&iq), E_NOINTERFACE);  // only with the debug layer

  // A failing hardware device lets the caller fall back to WARP.
  ctl::D3D11::Fail("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED, 1, 0, "HARDWARE");
  ComPtr<ID3D11Device> hw;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              hw.GetAddressOf(), nullptr, nullptr),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              hw.GetAddressOf(), nullptr, nullptr),
            S_OK);
}

TEST_F(D3D11Test, TextureDescriptionsAreValidated) {
  auto dev = MakeDevice();
  struct Case {
    const char* what;
    D3D11_TEXTURE2D_DESC desc;
    HRESULT expected;
  };
  auto staging = Desc(4, 4, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  auto stagingBound = staging;
  stagingBound.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  auto zero = Desc(0, 4);
  auto mips = Desc(4, 4);
  mips.MipLevels = 3;
  auto ntOnly = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  auto nt = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  auto cpuDefault = Desc(4, 4, D3D11_USAGE_DEFAULT, D3D11_CPU_ACCESS_READ);
  const Case cases[] = {
      {"staging with CPU read", staging, S_OK},
      {"staging bound to the pipeline", stagingBound, E_INVALIDARG},
      {"zero width", zero, E_INVALIDARG},
      {"mip chain (not modelled)", mips, E_NOTIMPL},
      {"NT handle without SHARED", ntOnly, E_INVALIDARG},
      {"MISC_SHARED | SHARED_NTHANDLE (0x802)", nt, S_OK},
      {"CPU access on a default texture", cpuDefault, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(dev->CreateTexture2D(&c.desc, nullptr, t.GetAddressOf()), c.expected) << c.what;
    EXPECT_EQ(t != nullptr, c.expected == S_OK) << c.what;
  }
  EXPECT_EQ(nt.MiscFlags, 0x802u);
  // Validation only when no texture is asked for.
  EXPECT_EQ(dev->CreateTexture2D(&staging, nullptr, nullptr), S_FALSE);
  ctl::D3D11::Fail("CreateTexture2D", E_OUTOFMEMORY);
  ComPtr<ID3D11Texture2D> t;
  EXPECT_EQ(dev->CreateTexture2D(&staging, nullptr, t.GetAddressOf()), E_OUTOFMEMORY);
}

TEST_F(D3D11Test, CopiesMoveBytesAndRefuseMismatches) {
  auto dev = MakeDevice();
  ComPtr<ID3D11DeviceContext> ctx;
  dev->GetImmediateContext(ctx.GetAddressOf());
  auto pixels = Pattern(8, 6, 3);
  D3D11_SUBRESOURCE_DATA init{pixels.data(), 8 * 4, 0};
  auto d = Desc(8, 6);
  ComPtr<ID3D11Texture2D> src, dst, small;
  ASSERT_EQ(dev->CreateTexture2D(&d, &init, src.GetAddressOf()), S_OK);
  ASSERT_EQ(dev->CreateTexture2D(&d, nullptr, dst.GetAddressOf()), S_OK);
  auto sd = Desc(4, 4);
  ASSERT_EQ(dev->CreateTexture2D(&sd, nullptr, small.GetAddressOf()), S_OK);

  ctx->CopyResource(dst.Get(), src.Get());
  EXPECT_EQ(ReadBack(dev.Get(), dst.Get()), pixels);

  // A copy between textures of different size does nothing.
  auto before = ReadBack(dev.Get(), small.Get());
  ctx->CopyResource(small.Get(), src.Get());
  EXPECT_EQ(ReadBack(dev.Get(), small.Get()), before);

  // A region lands at the destination offset, row by row.
  D3D11_BOX box{2, 1, 0, 5, 3, 1};
  ctx->CopySubresourceRegion(small.Get(), 0, 1, 2, 0, src.Get(), 0, &box);
  auto got = ReadBack(dev.Get(), small.Get());
  for (UINT y = 0; y < 2; ++y)
    for (UINT x = 0; x < 3; ++x)
      for (UINT c = 0; c < 4; ++c)
        EXPECT_EQ(got[((2 + y) * 4 + (1 + x)) * 4 + c], pixels[((1 + y) * 8 + (2 + x)) * 4 + c]);
  // A region reaching outside the destination is refused.
  D3D11_BOX wide{0, 0, 0, 8, 2, 1};
  ctx->CopySubresourceRegion(small.Get(), 0, 0, 0, 0, src.Get(), 0, &wide);
  auto journal = ctl::D3D11::CopyJournal();
  ASSERT_FALSE(journal.empty());
  EXPECT_FALSE(journal.back().done);

  // Map needs CPU access.
  D3D11_MAPPED_SUBRESOURCE m;
  EXPECT_EQ(ctx->Map(dst.Get(), 0, D3D11_MAP_READ, 0, &m), E_INVALIDARG);

  // UpdateSubresource writes a box from CPU memory.
  std::vector<std::uint8_t> red(2 * 2 * 4, 0xAB);
  D3D11_BOX ub{6, 4, 0, 8, 6, 1};
  ctx->UpdateSubresource(dst.Get(), 0, &ub, red.data(), 8, 0);
  auto afterUpdate = ReadBack(dev.Get(), dst.Get());
  EXPECT_EQ(afterUpdate[(5 * 8 + 7) * 4], 0xAB);
  EXPECT_EQ(afterUpdate[0], pixels[0]);
}

// A texture's memory is zeroed, and a frame-sized texture made right after the frame it will be
// filled from starts well past the frame modulo the page: 16 bytes past it (where the heap put
// it), every upload's loads met stores with the same low address bits and ran slower.
TEST_F(D3D11Test, TextureMemoryIsZeroedAndStartsWellPastItsFrameModuloThePage) {
  auto dev = MakeDevice();
  ComPtr<ID3D11DeviceContext> ctx;
  dev->GetImmediateContext(ctx.GetAddressOf());
  struct Case {
    UINT w, h;
    bool frame;  // whole pages: the size the heap puts 16 bytes apart
  };
  for (const Case c : {Case{1, 1, false}, Case{8, 6, false}, Case{1920, 1080, true}, Case{1280, 720, true},
                       Case{1920, 1080, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    const std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.w) * c.h * 4, 0x5A);
    auto d = Desc(c.w, c.h, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
    ComPtr<ID3D11Texture2D> t;
    ASSERT_EQ(dev->CreateTexture2D(&d, nullptr, t.GetAddressOf()), S_OK);
    D3D11_MAPPED_SUBRESOURCE m{};
    ASSERT_EQ(ctx->Map(t.Get(), 0, D3D11_MAP_READ_WRITE, 0, &m), S_OK);
    EXPECT_EQ(m.RowPitch, c.w * 4);
    const auto* bytes = static_cast<const std::uint8_t*>(m.pData);
    EXPECT_TRUE(std::all_of(bytes, bytes + frame.size(), [](std::uint8_t b) { return b == 0; }));
    if (c.frame) {
      const auto past = (reinterpret_cast<std::uintptr_t>(bytes) - reinterpret_cast<std::uintptr_t>(frame.data())) % 4096;
      EXPECT_GE(past, 256u);
    }
    ctx->Unmap(t.Get(), 0);
  }
}

TEST_F(D3D11Test, ReferenceCountsAreReal) {
  const auto before = ctl::D3D11::LiveObjects();
  auto live = [](const char* kind) {
    auto m = ctl::D3D11::LiveObjects();
    return m.count(kind) ? m[kind] : 0;
  };
  auto was = [&](const char* kind) { return before.count(kind) ? before.at(kind) : 0; };
  {
    auto dev = MakeDevice();
    ComPtr<ID3D11DeviceContext> ctx;
    dev->GetImmediateContext(ctx.GetAddressOf());
    auto d = Desc(2, 2);
    ComPtr<ID3D11Texture2D> t;
    ASSERT_EQ(dev->CreateTexture2D(&d, nullptr, t.GetAddressOf()), S_OK);
    EXPECT_EQ(live("ID3D11Texture2D"), was("ID3D11Texture2D") + 1);
    // The texture keeps its device alive after the caller's last device reference goes.
    dev.Reset();
    ctx.Reset();
    EXPECT_EQ(live("ID3D11Device"), was("ID3D11Device") + 1);
    ComPtr<ID3D11Device> owner;
    t->GetDevice(owner.GetAddressOf());
    EXPECT_NE(owner.Get(), nullptr);
  }
  EXPECT_EQ(ctl::D3D11::LiveObjects(), before);
}

TEST_F(D3D11Test, NamedSharedTextureIsOneMemoryForEveryOpener) {
  auto engine = MakeDevice();
  auto driver = MakeDevice();
  ComPtr<ID3D11Device1> driver1;
  ASSERT_EQ(driver.As(&driver1), S_OK);
  const char16_t* name = u"Global\\VirelithDevozeVDD0";

  // Nothing by that name yet.
  ComPtr<ID3D11Texture2D> opened;
  EXPECT_EQ(driver1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                              IID_PPV_ARGS(opened.GetAddressOf())),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  auto d = Desc(16, 8, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE h = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name, &h), S_OK);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ctl::D3D11::SharedObjectName(name), "/w32sim." + w32::sim::RootId() + ".global.virelithdevozevdd0");

  // A second texture cannot take the same name.
  ComPtr<ID3D11Texture2D> twin;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, twin.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> twinRes;
  ASSERT_EQ(twin.As(&twinRes), S_OK);
  HANDLE h2 = nullptr;
  EXPECT_EQ(twinRes->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, name, &h2), DXGI_ERROR_NAME_ALREADY_EXISTS);

  ASSERT_EQ(driver1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                              IID_PPV_ARGS(opened.GetAddressOf())),
            S_OK);
  D3D11_TEXTURE2D_DESC od;
  opened->GetDesc(&od);
  EXPECT_EQ(od.Width, 16u);
  EXPECT_EQ(od.Height, 8u);
  EXPECT_EQ(od.Format, DXGI_FORMAT_B8G8R8A8_UNORM);

  // The driver's copy into its opened texture is what the engine's texture shows.
  auto pixels = Pattern(16, 8, 9);
  D3D11_SUBRESOURCE_DATA init{pixels.data(), 16 * 4, 0};
  auto fd = Desc(16, 8);
  ComPtr<ID3D11Texture2D> frame;
  ASSERT_EQ(driver->CreateTexture2D(&fd, &init, frame.GetAddressOf()), S_OK);
  ComPtr<ID3D11DeviceContext> dctx;
  driver->GetImmediateContext(dctx.GetAddressOf());
  auto gen = ctl::D3D11::SharedWriteGeneration(name);
  dctx->CopyResource(opened.Get(), frame.Get());
  EXPECT_GT(ctl::D3D11::SharedWriteGeneration(name), gen);
  EXPECT_EQ(ReadBack(engine.Get(), tex.Get()), pixels);

  // The name goes with its last NT handle; both textures keep their one memory.
  CloseHandle(h);
  EXPECT_EQ(ctl::D3D11::SharedWriteGeneration(name), -1);
  ComPtr<ID3D11Texture2D> late;
  EXPECT_EQ(driver1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, IID_PPV_ARGS(late.GetAddressOf())),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  auto second = Pattern(16, 8, 3);
  dctx->UpdateSubresource(opened.Get(), 0, nullptr, second.data(), 16 * 4, 0);
  EXPECT_EQ(ReadBack(engine.Get(), tex.Get()), second);

  // So the name can be created again while the old texture is still held on both sides.
  ComPtr<ID3D11Texture2D> again;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, again.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> againRes;
  ASSERT_EQ(again.As(&againRes), S_OK);
  HANDLE h3 = nullptr;
  ASSERT_EQ(againRes->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name, &h3),
            S_OK);
  ASSERT_EQ(driver1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                              IID_PPV_ARGS(late.GetAddressOf())),
            S_OK);
  dctx->CopyResource(late.Get(), frame.Get());
  EXPECT_EQ(ReadBack(engine.Get(), again.Get()), pixels);
  EXPECT_EQ(ReadBack(engine.Get(), tex.Get()), second);
  // A texture whose name is gone cannot hand out a new handle to it.
  HANDLE h4 = nullptr;
  EXPECT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, name, &h4), DXGI_ERROR_INVALID_CALL);
  CloseHandle(h3);
  EXPECT_EQ(ctl::D3D11::SharedWriteGeneration(name), -1);
}

// "S-1-5-21-..." in the binary SID layout.
std::vector<BYTE> SidBytes(const std::string& text) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 2;
  while (at < text.size()) {
    std::size_t next = text.find('-', at);
    parts.push_back(std::stoull(text.substr(at, next - at)));
    at = next == std::string::npos ? text.size() : next + 1;
  }
  std::vector<BYTE> sid{static_cast<BYTE>(parts[0]), static_cast<BYTE>(parts.size() - 2), 0, 0, 0, 0, 0,
                        static_cast<BYTE>(parts[1])};
  for (std::size_t i = 2; i < parts.size(); ++i)
    for (int b = 0; b < 4; ++b) sid.push_back(static_cast<BYTE>(parts[i] >> (8 * b)));
  return sid;
}

// A descriptor built as the engine builds it: allow entries of `mask` for each SID text.
struct BuiltDescriptor {
  std::vector<std::vector<BYTE>> sids;
  std::vector<std::uint8_t> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  BuiltDescriptor(const std::vector<std::string>& sidTexts, DWORD mask) {
    DWORD size = 8;
    for (const auto& t : sidTexts) {
      sids.push_back(SidBytes(t));
      size += 8 + static_cast<DWORD>(sids.back().size());
    }
    acl.assign(size, 0);
    auto* a = reinterpret_cast<ACL*>(acl.data());
    EXPECT_TRUE(InitializeAcl(a, size, ACL_REVISION));
    for (auto& sid : sids) EXPECT_TRUE(AddAccessAllowedAce(a, ACL_REVISION, mask, sid.data()));
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE));
    sa = SECURITY_ATTRIBUTES{sizeof sa, &sd, TRUE};
  }
};

TEST_F(D3D11Test, SharedTexturesKeepTheirCreatorsDaclAndCheckOpenersAgainstIt) {
  auto engine = MakeDevice();
  ComPtr<ID3D11Device1> d1;
  ASSERT_EQ(engine.As(&d1), S_OK);
  const char16_t* name = u"Global\\VirelithDevozeVDD2";
  auto self = static_cast<DWORD>(getpid());
  const auto original = ctl::Processes::token(self);
  constexpr DWORD kReadWrite = DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE;
  BuiltDescriptor built({original.user, "S-1-5-18", "S-1-5-19"}, kReadWrite);

  auto d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE h = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(&built.sa, kReadWrite, name, &h), S_OK);
  auto held = ctl::D3D11::SharedTexture(name);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->dacl, built.acl);
  EXPECT_EQ(held->handles, 1u);

  struct Case {
    const char* who;
    std::string user;
    DWORD session;
    DWORD integrity;
    bool elevated;
    HRESULT expected;
  };
  const Case cases[] = {
      {"the creating user", original.user, original.session, 0x2000, false, S_OK},
      {"LocalSystem", "S-1-5-18", 0, 0x4000, false, S_OK},
      {"LocalService", "S-1-5-19", 0, 0x4000, false, S_OK},
      {"another user of the console session", "S-1-5-21-1-2-3-2001", original.session, 0x2000, false, E_ACCESSDENIED},
      {"an elevated other user", "S-1-5-21-1-2-3-2002", original.session, 0x3000, true, E_ACCESSDENIED},
      {"NetworkService", "S-1-5-20", 0, 0x4000, false, E_ACCESSDENIED},
      {"the creating user at low integrity", original.user, original.session, 0x1000, false, E_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    auto t = original;
    t.user = c.user;
    t.session = c.session;
    t.integrity = c.integrity;
    t.elevated = c.elevated;
    ctl::Processes::setToken(self, t);
    ComPtr<ID3D11Texture2D> opened;
    EXPECT_EQ(d1->OpenSharedResourceByName(name, kReadWrite, IID_PPV_ARGS(opened.GetAddressOf())), c.expected)
        << c.who;
  }
  ctl::Processes::setToken(self, original);
  // Read alone is within the entries' rights.
  ComPtr<ID3D11Texture2D> reader;
  EXPECT_EQ(d1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, IID_PPV_ARGS(reader.GetAddressOf())), S_OK);
  CloseHandle(h);
}

TEST_F(D3D11Test, SharedTextureIsReadableFromAnotherProcess) {
  auto engine = MakeDevice();
  const char16_t* name = u"Global\\VirelithDevozeVDD3";
  auto d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE h = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name, &h), S_OK);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process opens by name and writes a pattern through its own device; its references
    // go before it exits.
    int code = [&] {
      ComPtr<ID3D11Device> dev;
      if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                            dev.GetAddressOf(), nullptr, nullptr) != S_OK)
        return 2;
      ComPtr<ID3D11Device1> dev1;
      if (dev.As(&dev1) != S_OK) return 3;
      ComPtr<ID3D11Texture2D> t;
      if (dev1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                         IID_PPV_ARGS(t.GetAddressOf())) != S_OK)
        return 4;
      auto p = Pattern(4, 4, 42);
      ComPtr<ID3D11DeviceContext> c;
      dev->GetImmediateContext(c.GetAddressOf());
      c->UpdateSubresource(t.Get(), 0, nullptr, p.data(), 16, 0);
      return 0;
    }();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadBack(engine.Get(), tex.Get()), Pattern(4, 4, 42));
  // The child's references are gone with it; ours still hold the name.
  EXPECT_GE(ctl::D3D11::SharedWriteGeneration(name), 1);
  CloseHandle(h);
}

TEST_F(D3D11Test, ANameGoesWithTheProcessThatHeldItsHandle) {
  const char16_t* name = u"Global\\VirelithDevozeVDD2";
  auto d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  // Another process creates the name and ends without closing its handle, as a killed client does.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = [&] {
      ComPtr<ID3D11Device> dev;
      if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                            dev.GetAddressOf(), nullptr, nullptr) != S_OK)
        return 2;
      ComPtr<ID3D11Texture2D> t;
      ComPtr<IDXGIResource1> r;
      HANDLE held = nullptr;
      if (dev->CreateTexture2D(&d, nullptr, t.GetAddressOf()) != S_OK || t.As(&r) != S_OK ||
          r->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name, &held) != S_OK)
        return 3;
      return 0;
    }();
    _exit(code);
  }
  auto engine = MakeDevice();
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE h = nullptr;
  // Ended but not yet reaped (a zombie): it holds no handles any more.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, 0);
  EXPECT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, name, &h), S_OK);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
}

// A program killed while it held a shared texture leaves its name behind: the machine's removal
// takes it, and only that machine's names.
TEST_F(D3D11Test, RemovingAMachineTakesTheSharedNamesItsProgramsLeft) {
  const char16_t* name = u"Global\\VirelithDevozeVDD4";
  auto d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  auto engine = MakeDevice();
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE kept = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, name, &kept), S_OK);

  std::string leftName;
  {
    testsupport::ScopedSimRoot other;
    ctl::D3D11::SeedAdapter(LUID{0x1001, 0}, "GPU Arc B", 0x8086, 0x56A0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ComPtr<ID3D11Device> dev;
      ComPtr<ID3D11Texture2D> t;
      ComPtr<IDXGIResource1> r;
      HANDLE held = nullptr;
      const bool made = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                          D3D11_SDK_VERSION, dev.GetAddressOf(), nullptr, nullptr) == S_OK &&
                        dev->CreateTexture2D(&d, nullptr, t.GetAddressOf()) == S_OK && t.As(&r) == S_OK &&
                        r->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, name, &held) == S_OK;
      _exit(made ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    leftName = ctl::D3D11::SharedObjectName(name);
    ASSERT_TRUE(ctl::D3D11::SharedTexture(name).has_value());

    w32::sim::RemoveRoot(other.path());
    EXPECT_FALSE(std::filesystem::exists(other.path()));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + leftName));
  }
  // This machine's texture of the same name is untouched.
  EXPECT_NE(ctl::D3D11::SharedObjectName(name), leftName);
  EXPECT_TRUE(ctl::D3D11::SharedTexture(name).has_value());
  CloseHandle(kept);
}

TEST_F(D3D11Test, SharedTexturesRefuseLowIntegrityOpeners) {
  auto engine = MakeDevice();
  const char16_t* name = u"Global\\VirelithDevozeVDD1";
  auto d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(engine->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE h = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, name, &h), S_OK);
  auto self = static_cast<DWORD>(getpid());
  auto original = ctl::Processes::token(self);
  auto low = original;
  low.integrity = 0x1000;
  ctl::Processes::setToken(self, low);
  ComPtr<ID3D11Device1> d1;
  ASSERT_EQ(engine.As(&d1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  EXPECT_EQ(d1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, IID_PPV_ARGS(opened.GetAddressOf())),
            E_ACCESSDENIED);
  ctl::Processes::setToken(self, original);
  EXPECT_EQ(d1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, IID_PPV_ARGS(opened.GetAddressOf())), S_OK);
  CloseHandle(h);
}

using D3D11DeathTest = D3D11Test;

TEST_F(D3D11DeathTest, ImmediateContextUsedFromTwoThreadsAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto dev = MakeDevice();
        ComPtr<ID3D11DeviceContext> ctx;
        dev->GetImmediateContext(ctx.GetAddressOf());
        pthread_setname_np(pthread_self(), "render");
        ctl::D3D11::HoldContext(ctx.Get(), true);
        std::thread other([&] {
          pthread_setname_np(pthread_self(), "upload");
          ctx->Flush();
        });
        other.join();
      },
      "two threads at once: upload .* while render");
}

}  // namespace
