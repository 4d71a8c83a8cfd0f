// Direct3D 11 (and the Direct3D 12 device probe) through adapters over the real interfaces
// (d3d_adapters.h).
#include "d3d_adapters.h"
#include "late_bound.h"

namespace win {

namespace {

using w32::HRESULT;
using w32::UINT;

template <class To, class From>
To* EnumPtr(From* p) {
  static_assert(sizeof(To) == sizeof(From) && std::is_enum_v<To> && std::is_enum_v<From>);
  return reinterpret_cast<To*>(p);
}

class TextureAdapter final : public w32::ID3D11Texture2D, public w32::IDXGIResource1, public Adapter {
 public:
  explicit TextureAdapter(::IUnknown* real)
      : Adapter(Identity(real)),
        texture_(RealAs<::ID3D11Texture2D>(real)),
        resource_(texture_.As<::IDXGIResource>()),
        resource1_(texture_.As<::IDXGIResource1>()) {}
  bool Usable() const { return bool(texture_); }

  W32WIN_ADAPTER_IUNKNOWN

  // ID3D11DeviceChild, ID3D11Resource, ID3D11Texture2D
  void GetDevice(w32::ID3D11Device** ppDevice) override;
  void GetType(w32::D3D11_RESOURCE_DIMENSION* dimension) override {
    texture_->GetType(EnumPtr<::D3D11_RESOURCE_DIMENSION>(dimension));
  }
  void GetDesc(w32::D3D11_TEXTURE2D_DESC* desc) override { texture_->GetDesc(Conv<::D3D11_TEXTURE2D_DESC*>(desc)); }

  // IDXGIObject, IDXGIDeviceSubObject, IDXGIResource, IDXGIResource1
  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = resource_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT GetDevice(const w32::IID& riid, void** pp) override {
    ::IUnknown* device = nullptr;
    const HRESULT hr = resource_->GetDevice(ToWin(riid), reinterpret_cast<void**>(&device));
    return Out(hr, device, riid, pp);
  }
  HRESULT GetSharedHandle(w32::HANDLE* handle) override { return resource_->GetSharedHandle(handle); }
  HRESULT CreateSharedHandle(const w32::SECURITY_ATTRIBUTES* attributes, w32::DWORD access, w32::LPCWSTR name,
                             w32::HANDLE* handle) override {
    return resource1_->CreateSharedHandle(Conv<const ::SECURITY_ATTRIBUTES*>(attributes), access, Conv<::LPCWSTR>(name),
                                          handle);
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::ID3D11Texture2D) || iid == __uuidof(::ID3D11Resource) ||
        iid == __uuidof(::ID3D11DeviceChild) || iid == __uuidof(::IUnknown))
      return texture_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::ID3D11DeviceChild>() ||
        riid == w32::iid_of<w32::ID3D11Resource>() || riid == w32::iid_of<w32::ID3D11Texture2D>())
      return static_cast<w32::ID3D11Texture2D*>(this);
    if (resource_ && (riid == w32::iid_of<w32::IDXGIObject>() || riid == w32::iid_of<w32::IDXGIDeviceSubObject>() ||
                      riid == w32::iid_of<w32::IDXGIResource>()))
      return static_cast<w32::IDXGIResource1*>(this);
    if (resource1_ && riid == w32::iid_of<w32::IDXGIResource1>()) return static_cast<w32::IDXGIResource1*>(this);
    return nullptr;
  }

  Real<::ID3D11Texture2D> texture_;
  Real<::IDXGIResource> resource_;
  Real<::IDXGIResource1> resource1_;
};

// A device child's GetDevice: the device's adapter, or null.
void OutDevice(::ID3D11Device* real, w32::ID3D11Device** pp) {
  Real<::ID3D11Device> device(real);
  if (!pp) return;
  *pp = nullptr;
  if (device) WrapOut(Kind::Device, device.get(), pp);
}

void TextureAdapter::GetDevice(w32::ID3D11Device** ppDevice) {
  ::ID3D11Device* device = nullptr;
  texture_->GetDevice(&device);
  OutDevice(device, ppDevice);
}

class ContextAdapter final : public w32::ID3D11DeviceContext1, public Adapter {
 public:
  explicit ContextAdapter(::IUnknown* real)
      : Adapter(Identity(real)),
        context_(RealAs<::ID3D11DeviceContext>(real)),
        context1_(context_.As<::ID3D11DeviceContext1>()) {}
  bool Usable() const { return bool(context_); }

  W32WIN_ADAPTER_IUNKNOWN

  void GetDevice(w32::ID3D11Device** ppDevice) override {
    ::ID3D11Device* device = nullptr;
    context_->GetDevice(&device);
    OutDevice(device, ppDevice);
  }
  HRESULT Map(w32::ID3D11Resource* resource, UINT subresource, w32::D3D11_MAP type, UINT flags,
              w32::D3D11_MAPPED_SUBRESOURCE* mapped) override {
    ::ID3D11Resource* real = Unwrap<::ID3D11Resource>(resource);
    if (!real) return E_INVALIDARG;
    return context_->Map(real, subresource, static_cast<::D3D11_MAP>(type), flags,
                         Conv<::D3D11_MAPPED_SUBRESOURCE*>(mapped));
  }
  void Unmap(w32::ID3D11Resource* resource, UINT subresource) override {
    if (::ID3D11Resource* real = Unwrap<::ID3D11Resource>(resource)) context_->Unmap(real, subresource);
  }
  void CopySubresourceRegion(w32::ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                             w32::ID3D11Resource* src, UINT srcSubresource, const w32::D3D11_BOX* srcBox) override {
    ::ID3D11Resource* realDst = Unwrap<::ID3D11Resource>(dst);
    ::ID3D11Resource* realSrc = Unwrap<::ID3D11Resource>(src);
    if (realDst && realSrc)
      context_->CopySubresourceRegion(realDst, dstSubresource, dstX, dstY, dstZ, realSrc, srcSubresource,
                                      Conv<const ::D3D11_BOX*>(srcBox));
  }
  void CopyResource(w32::ID3D11Resource* dst, w32::ID3D11Resource* src) override {
    ::ID3D11Resource* realDst = Unwrap<::ID3D11Resource>(dst);
    ::ID3D11Resource* realSrc = Unwrap<::ID3D11Resource>(src);
    if (realDst && realSrc) context_->CopyResource(realDst, realSrc);
  }
  void UpdateSubresource(w32::ID3D11Resource* dst, UINT dstSubresource, const w32::D3D11_BOX* dstBox, const void* data,
                         UINT rowPitch, UINT depthPitch) override {
    if (::ID3D11Resource* real = Unwrap<::ID3D11Resource>(dst))
      context_->UpdateSubresource(real, dstSubresource, Conv<const ::D3D11_BOX*>(dstBox), data, rowPitch, depthPitch);
  }
  void Flush() override { context_->Flush(); }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::ID3D11DeviceContext) || iid == __uuidof(::ID3D11DeviceChild) || iid == __uuidof(::IUnknown))
      return context_.get();
    if (iid == __uuidof(::ID3D11DeviceContext1)) return context1_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::ID3D11DeviceChild>() ||
        riid == w32::iid_of<w32::ID3D11DeviceContext>())
      return static_cast<w32::ID3D11DeviceContext1*>(this);
    if (context1_ && riid == w32::iid_of<w32::ID3D11DeviceContext1>())
      return static_cast<w32::ID3D11DeviceContext1*>(this);
    return nullptr;
  }

  Real<::ID3D11DeviceContext> context_;
  Real<::ID3D11DeviceContext1> context1_;
};

class DeviceAdapter final : public w32::ID3D11Device1, public w32::IDXGIDevice1, public Adapter {
 public:
  explicit DeviceAdapter(::IUnknown* real)
      : Adapter(Identity(real)),
        device_(RealAs<::ID3D11Device>(real)),
        device1_(device_.As<::ID3D11Device1>()),
        dxgi_(device_.As<::IDXGIDevice>()),
        dxgi1_(device_.As<::IDXGIDevice1>()) {}
  bool Usable() const { return bool(device_); }

  W32WIN_ADAPTER_IUNKNOWN

  // ID3D11Device, ID3D11Device1
  HRESULT CreateTexture2D(const w32::D3D11_TEXTURE2D_DESC* desc, const w32::D3D11_SUBRESOURCE_DATA* initial,
                          w32::ID3D11Texture2D** ppTexture) override {
    if (ppTexture) *ppTexture = nullptr;
    if (!desc) return E_INVALIDARG;  // Wine 8 reads through it
    ::ID3D11Texture2D* texture = nullptr;
    // Without ppTexture the call only checks (S_FALSE when the texture could be made); Wine 8
    // writes through the null pointer, so there the texture is made and released.
    const bool checkOnly = !ppTexture;
    const HRESULT hr = device_->CreateTexture2D(Conv<const ::D3D11_TEXTURE2D_DESC*>(desc),
                                                Conv<const ::D3D11_SUBRESOURCE_DATA*>(initial),
                                                checkOnly && !UnderWine() ? nullptr : &texture);
    if (checkOnly) {
      if (texture) texture->Release();
      return hr == S_OK ? S_FALSE : hr;
    }
    return Out(hr, texture, w32::iid_of<w32::ID3D11Texture2D>(), reinterpret_cast<void**>(ppTexture));
  }
  HRESULT OpenSharedResource(w32::HANDLE handle, const w32::IID& riid, void** pp) override {
    ::IUnknown* opened = nullptr;
    if (!pp) return device_->OpenSharedResource(handle, ToWin(riid), nullptr);
    const HRESULT hr = device_->OpenSharedResource(handle, ToWin(riid), reinterpret_cast<void**>(&opened));
    return Out(hr, opened, riid, pp);
  }
  w32::D3D_FEATURE_LEVEL GetFeatureLevel() override {
    return static_cast<w32::D3D_FEATURE_LEVEL>(device_->GetFeatureLevel());
  }
  UINT GetCreationFlags() override { return device_->GetCreationFlags(); }
  HRESULT GetDeviceRemovedReason() override { return device_->GetDeviceRemovedReason(); }
  void GetImmediateContext(w32::ID3D11DeviceContext** pp) override {
    if (!pp) return;
    *pp = nullptr;
    Real<::ID3D11DeviceContext> context;
    device_->GetImmediateContext(context.out());
    if (context) WrapOut(Kind::Context, context.get(), pp);
  }
  void GetImmediateContext1(w32::ID3D11DeviceContext1** pp) override {
    if (!pp) return;
    *pp = nullptr;
    Real<::ID3D11DeviceContext1> context;
    device1_->GetImmediateContext1(context.out());
    if (context) WrapOut(Kind::Context, context.get(), pp);
  }
  HRESULT OpenSharedResource1(w32::HANDLE handle, const w32::IID& riid, void** pp) override {
    ::IUnknown* opened = nullptr;
    if (!pp) return device1_->OpenSharedResource1(handle, ToWin(riid), nullptr);
    const HRESULT hr = device1_->OpenSharedResource1(handle, ToWin(riid), reinterpret_cast<void**>(&opened));
    return Out(hr, opened, riid, pp);
  }
  HRESULT OpenSharedResourceByName(w32::LPCWSTR name, w32::DWORD access, const w32::IID& riid, void** pp) override {
    ::IUnknown* opened = nullptr;
    if (!pp) return device1_->OpenSharedResourceByName(Conv<::LPCWSTR>(name), access, ToWin(riid), nullptr);
    const HRESULT hr = device1_->OpenSharedResourceByName(Conv<::LPCWSTR>(name), access, ToWin(riid),
                                                          reinterpret_cast<void**>(&opened));
    return Out(hr, opened, riid, pp);
  }

  // IDXGIObject, IDXGIDevice, IDXGIDevice1
  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = dxgi_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT GetAdapter(w32::IDXGIAdapter** pp) override {
    if (!pp) return dxgi_->GetAdapter(nullptr);
    Real<::IDXGIAdapter> adapter;
    const HRESULT hr = dxgi_->GetAdapter(adapter.out());
    if (FAILED(hr)) return Failed(reinterpret_cast<void**>(pp), hr);
    return WrapOut(Kind::Adapter, adapter.get(), pp);
  }
  HRESULT SetMaximumFrameLatency(UINT latency) override { return dxgi1_->SetMaximumFrameLatency(latency); }
  HRESULT GetMaximumFrameLatency(UINT* latency) override { return dxgi1_->GetMaximumFrameLatency(latency); }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::ID3D11Device) || iid == __uuidof(::IUnknown)) return device_.get();
    if (iid == __uuidof(::IDXGIDevice)) return dxgi_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::ID3D11Device>())
      return static_cast<w32::ID3D11Device1*>(this);
    if (device1_ && riid == w32::iid_of<w32::ID3D11Device1>()) return static_cast<w32::ID3D11Device1*>(this);
    if (dxgi_ && (riid == w32::iid_of<w32::IDXGIObject>() || riid == w32::iid_of<w32::IDXGIDevice>()))
      return static_cast<w32::IDXGIDevice1*>(this);
    if (dxgi1_ && riid == w32::iid_of<w32::IDXGIDevice1>()) return static_cast<w32::IDXGIDevice1*>(this);
    return nullptr;
  }

  Real<::ID3D11Device> device_;
  Real<::ID3D11Device1> device1_;
  Real<::IDXGIDevice> dxgi_;
  Real<::IDXGIDevice1> dxgi1_;
};

class InfoQueueAdapter final : public w32::ID3D11InfoQueue, public Adapter {
 public:
  explicit InfoQueueAdapter(::IUnknown* real) : Adapter(Identity(real)), queue_(RealAs<::ID3D11InfoQueue>(real)) {}
  bool Usable() const { return bool(queue_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetMessage(w32::UINT64 index, w32::D3D11_MESSAGE* message, w32::SIZE_T* length) override {
    return queue_->GetMessage(index, Conv<::D3D11_MESSAGE*>(message), length);
  }
  w32::UINT64 GetNumStoredMessagesAllowedByRetrievalFilter() override {
    return queue_->GetNumStoredMessagesAllowedByRetrievalFilter();
  }
  void ClearStoredMessages() override { queue_->ClearStoredMessages(); }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    return iid == __uuidof(::ID3D11InfoQueue) || iid == __uuidof(::IUnknown) ? queue_.get() : nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::ID3D11InfoQueue>())
      return static_cast<w32::ID3D11InfoQueue*>(this);
    return nullptr;
  }

  Real<::ID3D11InfoQueue> queue_;
};

class D3D12DeviceAdapter final : public w32::ID3D12Device, public Adapter {
 public:
  explicit D3D12DeviceAdapter(::IUnknown* real) : Adapter(Identity(real)), device_(RealAs<::ID3D12Device>(real)) {}
  bool Usable() const { return bool(device_); }

  W32WIN_ADAPTER_IUNKNOWN

  ::IUnknown* RealInterface(const ::IID& iid) override {
    return iid == __uuidof(::ID3D12Device) || iid == __uuidof(::IUnknown) ? device_.get() : nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::ID3D12Device>())
      return static_cast<w32::ID3D12Device*>(this);
    return nullptr;
  }

  Real<::ID3D12Device> device_;
};

}  // namespace

Adapter* MakeTexture(::IUnknown* real) { return MakeIfUsable<TextureAdapter>(real); }
Adapter* MakeContext(::IUnknown* real) { return MakeIfUsable<ContextAdapter>(real); }
Adapter* MakeDevice(::IUnknown* real) { return MakeIfUsable<DeviceAdapter>(real); }
Adapter* MakeInfoQueue(::IUnknown* real) { return MakeIfUsable<InfoQueueAdapter>(real); }
Adapter* MakeD3D12Device(::IUnknown* real) { return MakeIfUsable<D3D12DeviceAdapter>(real); }

}  // namespace win

namespace w32 {

HRESULT D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                          const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                          ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                          ID3D11DeviceContext** ppImmediateContext) {
  if (ppDevice) *ppDevice = nullptr;
  if (ppImmediateContext) *ppImmediateContext = nullptr;
  ::IDXGIAdapter* adapter = win::Unwrap<::IDXGIAdapter>(pAdapter);
  if (pAdapter && !adapter) return E_INVALIDARG;
  win::Real<::ID3D11Device> device;
  win::Real<::ID3D11DeviceContext> context;
  const HRESULT hr =
      ::D3D11CreateDevice(adapter, static_cast<::D3D_DRIVER_TYPE>(DriverType), win::Conv<::HMODULE>(Software), Flags,
                          reinterpret_cast<const ::D3D_FEATURE_LEVEL*>(pFeatureLevels), FeatureLevels, SDKVersion,
                          ppDevice ? device.out() : nullptr, reinterpret_cast<::D3D_FEATURE_LEVEL*>(pFeatureLevel),
                          ppImmediateContext ? context.out() : nullptr);
  static_assert(sizeof(D3D_FEATURE_LEVEL) == sizeof(::D3D_FEATURE_LEVEL));
  if (FAILED(hr)) return hr;
  if (device) {
    const HRESULT wrapped = win::WrapOut(win::Kind::Device, device.get(), ppDevice);
    if (FAILED(wrapped)) return wrapped;
  }
  if (context) {
    const HRESULT wrapped = win::WrapOut(win::Kind::Context, context.get(), ppImmediateContext);
    if (FAILED(wrapped)) {
      if (ppDevice && *ppDevice) (*ppDevice)->Release(), *ppDevice = nullptr;
      return wrapped;
    }
  }
  return hr;
}

// Looked up when first called: a program that makes no Direct3D 12 probe does not load d3d12.dll.
HRESULT D3D12CreateDevice(IUnknown* pAdapter, D3D_FEATURE_LEVEL MinimumFeatureLevel, const w32::IID& riid,
                          void** ppDevice) {
  using CreateFn = ::HRESULT(WINAPI*)(::IUnknown*, ::D3D_FEATURE_LEVEL, const ::IID&, void**);
  static const auto create = win::LateBound<CreateFn>(L"d3d12.dll", "D3D12CreateDevice");
  if (ppDevice) *ppDevice = nullptr;
  if (!create) return E_NOTIMPL;
  ::IUnknown* adapter = win::Unwrap<::IUnknown>(pAdapter);
  if (pAdapter && !adapter) return E_INVALIDARG;
  win::Real<::IUnknown> device;
  const HRESULT hr = create(adapter, static_cast<::D3D_FEATURE_LEVEL>(MinimumFeatureLevel), win::ToWin(riid),
                            ppDevice ? reinterpret_cast<void**>(device.out()) : nullptr);
  if (FAILED(hr) || !ppDevice) return hr;
  const HRESULT wrapped = win::WrapAs(win::Kind::D3D12Device, device.get(), riid, ppDevice);
  return FAILED(wrapped) ? wrapped : hr;
}

}  // namespace w32
