// DXGI factories and adapters over the display topology's render adapters.
#include "w32/dxgi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/d3d11_internal.h"
#include "internal/display_world.h"
#include "internal/swapchain_internal.h"
#include "w32/errors.h"
#include "w32/sim/root.h"

namespace w32 {
namespace sim::d3d {

namespace {

UINT HexAfter(const std::string& s, const char* key) {
  std::string up = s;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto p = up.find(key);
  if (p == std::string::npos) return 0;
  return static_cast<UINT>(std::strtoul(up.substr(p + std::strlen(key), 4).c_str(), nullptr, 16));
}

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Never destroyed, as a process's DXGI and Direct3D objects go only once its threads are gone: a
// frame pool let go on the capture framework's thread counts its textures out while the static
// destructors run at exit.
struct Tables {
  std::mutex failMutex;
  std::vector<Failure> failures;
  std::mutex liveMutex;
  std::map<std::string, int> live;
};

Tables& T() {
  static Tables& t = *new Tables;
  return t;
}

}  // namespace

// Software-enumerated display-only adapters (indirect displays) render nothing themselves.
bool RendersItself(const display::Adapter& a) {
  return !StartsWithNoCase(a.pnpId, "ROOT\\") && !StartsWithNoCase(a.pnpId, "SWD\\");
}

std::vector<AdapterInfo> CurrentAdapters() {
  std::vector<AdapterInfo> out;
  auto world = display::Load();
  for (const auto& a : world.adapters) {
    if (!RendersItself(a)) continue;
    AdapterInfo info;
    info.luid = a.luid;
    info.description = display::Widen(a.description);
    info.vendorId = HexAfter(a.pnpId, "VEN_");
    info.deviceId = HexAfter(a.pnpId, "DEV_");
    out.push_back(std::move(info));
  }
  AdapterInfo warp;
  warp.luid = kWarpLuid;
  warp.description = u"Microsoft Basic Render Driver";
  warp.vendorId = 0x1414;
  warp.deviceId = 0x8c;
  warp.software = true;
  out.push_back(std::move(warp));
  return out;
}

void ArmFailure(Failure f) {
  std::lock_guard lk(T().failMutex);
  T().failures.push_back(std::move(f));
}
void ClearFailures() {
  std::lock_guard lk(T().failMutex);
  T().failures.clear();
}
std::optional<HRESULT> TakeFailure(std::string_view call, std::string_view detail) {
  std::lock_guard lk(T().failMutex);
  for (auto it = T().failures.begin(); it != T().failures.end(); ++it) {
    if (it->call != call || (!it->detail.empty() && it->detail != detail)) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    HRESULT hr = it->hr;
    if (it->count > 0 && --it->count == 0) T().failures.erase(it);
    return hr;
  }
  return std::nullopt;
}

void CountLive(const char* kind, int delta) {
  std::lock_guard lk(T().liveMutex);
  T().live[kind] += delta;
}
std::map<std::string, int> LiveCounts() {
  std::lock_guard lk(T().liveMutex);
  std::map<std::string, int> out;
  for (auto& [k, v] : T().live)
    if (v != 0) out[k] = v;
  return out;
}

std::string SharedObjectName(std::u16string_view name) {
  std::string n = display::Narrow(name);
  std::string scope = "session1";
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string l = lower(n);
  if (l.rfind("global\\", 0) == 0) {
    scope = "global";
    l = l.substr(7);
  } else if (l.rfind("local\\", 0) == 0) {
    l = l.substr(6);
  }
  std::string safe;
  for (char c : l) safe.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') ? c : '_');
  return "/w32sim." + RootId() + "." + scope + "." + safe;
}

// --- adapters and factories -----------------------------------------------------------------

class FactoryImpl;

class OutputImpl final : public IDXGIOutput1 {
 public:
  OutputImpl(DXGI_OUTPUT_DESC desc, IDXGIAdapter* parent) : desc_(desc), parent_(parent) {
    parent_->AddRef();
    CountLive("IDXGIOutput", 1);
  }
  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == iid_of<IUnknown>() || riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGIOutput>() ||
        riid == iid_of<IDXGIOutput1>()) {
      *pp = static_cast<IDXGIOutput1*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT GetParent(REFIID riid, void** pp) override { return parent_->QueryInterface(riid, pp); }
  HRESULT GetDesc(DXGI_OUTPUT_DESC* d) override {
    if (!d) return E_INVALIDARG;
    *d = desc_;
    return S_OK;
  }

 private:
  ~OutputImpl() {
    parent_->Release();
    CountLive("IDXGIOutput", -1);
  }
  std::atomic<ULONG> refs_{1};
  DXGI_OUTPUT_DESC desc_;
  IDXGIAdapter* parent_;
};

class AdapterImpl final : public IDXGIAdapter1 {
 public:
  AdapterImpl(AdapterInfo info, IDXGIFactory6* parent) : info_(std::move(info)), parent_(parent) {
    if (parent_) parent_->AddRef();
    CountLive("IDXGIAdapter", 1);
  }
  const AdapterInfo& Info() const { return info_; }

  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == iid_of<IUnknown>() || riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGIAdapter>() ||
        riid == iid_of<IDXGIAdapter1>()) {
      *pp = static_cast<IDXGIAdapter1*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT GetParent(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    if (!parent_) {
      *pp = nullptr;
      return CreateDXGIFactory1(riid, pp);
    }
    return parent_->QueryInterface(riid, pp);
  }
  HRESULT EnumOutputs(UINT i, IDXGIOutput** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (info_.software) return DXGI_ERROR_NOT_FOUND;
    auto world = display::Load();
    std::vector<display::MonitorView> mine, indirect;
    for (const auto& m : display::Monitors(world)) {
      if (m.adapter == info_.luid) {
        mine.push_back(m);
      } else if (const auto* a = display::FindAdapter(world, m.adapter); a && !RendersItself(*a)) {
        indirect.push_back(m);
      }
    }
    auto all = CurrentAdapters();
    if (!all.empty() && !all.front().software && all.front().luid == info_.luid)
      mine.insert(mine.end(), indirect.begin(), indirect.end());
    if (i < mine.size()) {
      const auto& m = mine[i];
      DXGI_OUTPUT_DESC d{};
      display::CopyWide(d.DeviceName, 32, display::Widen(display::GdiName(m.gdi)));
      d.DesktopCoordinates = m.rect;
      d.AttachedToDesktop = TRUE;
      d.Rotation = DXGI_MODE_ROTATION_IDENTITY;
      d.Monitor = reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(m.handle));
      *pp = new OutputImpl(d, this);
      return S_OK;
    }
    return DXGI_ERROR_NOT_FOUND;
  }
  HRESULT GetDesc(DXGI_ADAPTER_DESC* d) override {
    if (!d) return E_INVALIDARG;
    DXGI_ADAPTER_DESC1 d1;
    GetDesc1(&d1);
    std::memcpy(d, &d1, sizeof(DXGI_ADAPTER_DESC));
    return S_OK;
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* d) override {
    if (!d) return E_INVALIDARG;
    *d = DXGI_ADAPTER_DESC1{};
    std::size_t n = std::min<std::size_t>(info_.description.size(), 127);
    std::copy_n(info_.description.data(), n, d->Description);
    d->VendorId = info_.vendorId;
    d->DeviceId = info_.deviceId;
    d->AdapterLuid = info_.luid;
    d->DedicatedVideoMemory = info_.software ? 0 : (512u << 20);
    d->SharedSystemMemory = 4096ull << 20;
    d->Flags = info_.software ? DXGI_ADAPTER_FLAG_SOFTWARE : DXGI_ADAPTER_FLAG_NONE;
    return S_OK;
  }

 private:
  ~AdapterImpl() {
    if (parent_) parent_->Release();
    CountLive("IDXGIAdapter", -1);
  }
  std::atomic<ULONG> refs_{1};
  AdapterInfo info_;
  IDXGIFactory6* parent_;
};

class FactoryImpl final : public IDXGIFactory6 {
 public:
  explicit FactoryImpl(UINT flags) : flags_(flags), adapters_(CurrentAdapters()) { CountLive("IDXGIFactory", 1); }

  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == iid_of<IUnknown>() || riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGIFactory>() ||
        riid == iid_of<IDXGIFactory1>() || riid == iid_of<IDXGIFactory2>() || riid == iid_of<IDXGIFactory3>() ||
        riid == iid_of<IDXGIFactory4>() || riid == iid_of<IDXGIFactory5>() || riid == iid_of<IDXGIFactory6>()) {
      if (TakeFailure("QueryInterface", "IDXGIFactory")) return E_NOINTERFACE;
      *pp = static_cast<IDXGIFactory6*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT GetParent(REFIID, void** pp) override {
    if (pp) *pp = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT EnumAdapters(UINT i, IDXGIAdapter** pp) override {
    if (!pp) return DXGI_ERROR_INVALID_CALL;
    *pp = nullptr;
    if (i >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    *pp = new AdapterImpl(adapters_[i], this);
    return S_OK;
  }
  HRESULT EnumAdapters1(UINT i, IDXGIAdapter1** pp) override {
    if (!pp) return DXGI_ERROR_INVALID_CALL;
    *pp = nullptr;
    if (i >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    *pp = new AdapterImpl(adapters_[i], this);
    return S_OK;
  }
  BOOL IsCurrent() override { return CurrentAdapters() == adapters_ ? TRUE : FALSE; }
  HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGIObject*,
                                        IDXGISwapChain1** pp) override {
    return detail::CreateCompositionSwapChain(device, desc, pp);
  }
  UINT GetCreationFlags() override { return flags_; }
  HRESULT EnumAdapterByLuid(LUID luid, REFIID riid, void** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (auto f = TakeFailure("EnumAdapterByLuid")) return *f;
    for (const auto& a : adapters_) {
      if (a.luid == luid) {
        auto* impl = new AdapterImpl(a, this);
        HRESULT hr = impl->QueryInterface(riid, pp);
        impl->Release();
        return hr;
      }
    }
    return DXGI_ERROR_NOT_FOUND;
  }
  HRESULT EnumAdapterByGpuPreference(UINT i, DXGI_GPU_PREFERENCE pref, REFIID riid, void** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (pref > DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) return E_INVALIDARG;
    // One modelled power class: the order is the enumeration order.
    if (i >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    auto* impl = new AdapterImpl(adapters_[i], this);
    HRESULT hr = impl->QueryInterface(riid, pp);
    impl->Release();
    return hr;
  }

 private:
  ~FactoryImpl() { CountLive("IDXGIFactory", -1); }
  std::atomic<ULONG> refs_{1};
  UINT flags_;
  std::vector<AdapterInfo> adapters_;
};

// Used by the device to answer IDXGIDevice::GetAdapter.
IDXGIAdapter1* NewAdapter(const AdapterInfo& info) { return new AdapterImpl(info, nullptr); }
const AdapterInfo* AdapterInfoOf(IDXGIAdapter* a) {
  auto* impl = dynamic_cast<AdapterImpl*>(a);
  return impl ? &impl->Info() : nullptr;
}

}  // namespace sim::d3d

namespace {
HRESULT MakeFactory(const char* call, UINT flags, REFIID riid, void** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (auto f = sim::d3d::TakeFailure(call)) return *f;
  auto* f = new sim::d3d::FactoryImpl(flags);
  HRESULT hr = f->QueryInterface(riid, pp);
  f->Release();
  return hr;
}
}  // namespace

HRESULT CreateDXGIFactory1(REFIID riid, void** pp) { return MakeFactory("CreateDXGIFactory1", 0, riid, pp); }
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** pp) {
  if (flags & ~DXGI_CREATE_FACTORY_DEBUG) return E_INVALIDARG;
  return MakeFactory("CreateDXGIFactory2", flags, riid, pp);
}

}  // namespace w32
