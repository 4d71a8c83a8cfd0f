// The adapters' shared part (Direct3D, DXGI and WMI): one adapter per real object and kind, interface lookup, unwrapping.
#include "d3d_adapters.h"

#include <map>
#include <mutex>

namespace win {

namespace {

// Answers QueryInterface with the Adapter itself: how an in-parameter is known to be ours.
constexpr w32::IID kAdapterIid = w32::GuidFromString("{5d0c8e61-3f7a-4b2e-9a41-7c2e0f9b1d53}");

std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
// Live adapters by the object's IUnknown and kind. An entry whose count fell to 0 is on its way out:
// a look-up then makes a new adapter.
std::map<std::pair<::IUnknown*, Kind>, Adapter*>& Table() {
  static auto* t = new std::map<std::pair<::IUnknown*, Kind>, Adapter*>;  // outlives every adapter
  return *t;
}

Adapter* Make(Kind kind, ::IUnknown* real) {
  switch (kind) {
    case Kind::Texture: return MakeTexture(real);
    case Kind::Context: return MakeContext(real);
    case Kind::Device: return MakeDevice(real);
    case Kind::InfoQueue: return MakeInfoQueue(real);
    case Kind::D3D12Device: return MakeD3D12Device(real);
    case Kind::Output: return MakeOutput(real);
    case Kind::Adapter: return MakeAdapter(real);
    case Kind::Factory: return MakeFactory(real);
    case Kind::SwapChain: return MakeSwapChain(real);
    case Kind::WbemLocator: return MakeWbemLocator(real);
    case Kind::WbemServices: return MakeWbemServices(real);
    case Kind::WbemEnum: return MakeWbemEnum(real);
    case Kind::WbemObject: return MakeWbemObject(real);
    case Kind::WbemStatusText: return MakeWbemStatusText(real);
  }
  return nullptr;
}

}  // namespace

::IUnknown* Identity(::IUnknown* real) {
  ::IUnknown* id = nullptr;
  if (FAILED(real->QueryInterface(__uuidof(::IUnknown), reinterpret_cast<void**>(&id)))) return nullptr;
  return id;
}

bool KindOf(const w32::IID& riid, Kind* kind) noexcept {
  static const std::pair<const w32::IID*, Kind> kKinds[] = {
      {&w32::iid_of<w32::ID3D11Texture2D>(), Kind::Texture},
      {&w32::iid_of<w32::ID3D11Resource>(), Kind::Texture},
      {&w32::iid_of<w32::IDXGIResource>(), Kind::Texture},
      {&w32::iid_of<w32::IDXGIResource1>(), Kind::Texture},
      {&w32::iid_of<w32::ID3D11DeviceContext>(), Kind::Context},
      {&w32::iid_of<w32::ID3D11DeviceContext1>(), Kind::Context},
      {&w32::iid_of<w32::ID3D11Device>(), Kind::Device},
      {&w32::iid_of<w32::ID3D11Device1>(), Kind::Device},
      {&w32::iid_of<w32::IDXGIDevice>(), Kind::Device},
      {&w32::iid_of<w32::IDXGIDevice1>(), Kind::Device},
      {&w32::iid_of<w32::ID3D11InfoQueue>(), Kind::InfoQueue},
      {&w32::iid_of<w32::ID3D12Device>(), Kind::D3D12Device},
      {&w32::iid_of<w32::IDXGIOutput>(), Kind::Output},
      {&w32::iid_of<w32::IDXGIOutput1>(), Kind::Output},
      {&w32::iid_of<w32::IDXGIAdapter>(), Kind::Adapter},
      {&w32::iid_of<w32::IDXGIAdapter1>(), Kind::Adapter},
      {&w32::iid_of<w32::IDXGIFactory>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory1>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory2>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory3>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory4>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory5>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGIFactory6>(), Kind::Factory},
      {&w32::iid_of<w32::IDXGISwapChain1>(), Kind::SwapChain},
      {&w32::iid_of<w32::IWbemLocator>(), Kind::WbemLocator},
      {&w32::iid_of<w32::IWbemServices>(), Kind::WbemServices},
      {&w32::iid_of<w32::IEnumWbemClassObject>(), Kind::WbemEnum},
      {&w32::iid_of<w32::IWbemClassObject>(), Kind::WbemObject},
      {&w32::iid_of<w32::IWbemStatusCodeText>(), Kind::WbemStatusText},
  };
  for (const auto& [iid, k] : kKinds) {
    if (*iid == riid) {
      *kind = k;
      return true;
    }
  }
  return false;
}

bool Adapter::TryAddRef() noexcept {
  w32::ULONG n = refs_.load();
  while (n != 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Forget(Adapter* a) noexcept {
  {
    std::lock_guard lock(TableLock());
    auto& table = Table();
    auto it = table.find({a->identity_.get(), a->kind_});
    if (it != table.end() && it->second == a) table.erase(it);
  }
  delete a;
}

w32::ULONG Adapter::ReleaseAdapter() noexcept {
  const w32::ULONG n = --refs_;
  if (n == 0) Forget(this);
  return n;
}

w32::HRESULT Adapter::Query(const w32::IID& riid, void** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (riid == kAdapterIid) {
    *pp = this;
    return S_OK;
  }
  if (void* p = Interface(riid)) {
    AddRefAdapter();
    *pp = p;
    return S_OK;
  }
  Kind other;
  if (!KindOf(riid, &other) || other == kind_) return E_NOINTERFACE;
  // Another kind of object behind this one (a device's info queue): the real object says.
  Real<::IUnknown> real;
  if (FAILED(identity_->QueryInterface(ToWin(riid), reinterpret_cast<void**>(real.out())))) return E_NOINTERFACE;
  return WrapAs(other, real.get(), riid, pp);
}

w32::HRESULT WrapAs(Kind kind, ::IUnknown* real, const w32::IID& riid, void** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (!real) return E_POINTER;
  Real<::IUnknown> id(Identity(real));
  if (!id) return E_NOINTERFACE;
  Adapter* a = nullptr;
  {
    std::lock_guard lock(TableLock());
    auto& slot = Table()[{id.get(), kind}];
    if (slot && slot->TryAddRef()) {
      a = slot;
    } else {
      a = Make(kind, real);
      if (!a) {
        if (!slot) Table().erase({id.get(), kind});
        return E_NOINTERFACE;
      }
      a->kind_ = kind;
      slot = a;
    }
  }
  const w32::HRESULT hr = a->Query(riid, pp);
  a->ReleaseAdapter();
  return hr;
}

w32::HRESULT WrapAs(::IUnknown* real, const w32::IID& riid, void** pp) {
  Kind kind;
  if (!KindOf(riid, &kind)) {
    if (pp) *pp = nullptr;
    return E_NOINTERFACE;
  }
  return WrapAs(kind, real, riid, pp);
}

::IUnknown* UnwrapAs(w32::IUnknown* p, const ::IID& iid) {
  if (!p) return nullptr;
  void* a = nullptr;
  if (FAILED(p->QueryInterface(kAdapterIid, &a)) || !a) return nullptr;
  return static_cast<Adapter*>(a)->RealInterface(iid);
}

}  // namespace win
