// DXGI through adapters over the real factories, adapters, outputs and swap chains
// (d3d_adapters.h); devices and resources are in d3d11.cpp.
#include "d3d_adapters.h"

namespace win {

namespace {

using w32::HRESULT;
using w32::UINT;

class OutputAdapter final : public w32::IDXGIOutput1, public Adapter {
 public:
  explicit OutputAdapter(::IUnknown* real)
      : Adapter(Identity(real)), output_(RealAs<::IDXGIOutput>(real)), output1_(output_.As<::IDXGIOutput1>()) {}
  bool Usable() const { return bool(output_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = output_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT GetDesc(w32::DXGI_OUTPUT_DESC* desc) override { return output_->GetDesc(Conv<::DXGI_OUTPUT_DESC*>(desc)); }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IDXGIOutput) || iid == __uuidof(::IDXGIObject) || iid == __uuidof(::IUnknown))
      return output_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IDXGIObject>() ||
        riid == w32::iid_of<w32::IDXGIOutput>() || (output1_ && riid == w32::iid_of<w32::IDXGIOutput1>()))
      return static_cast<w32::IDXGIOutput1*>(this);
    return nullptr;
  }

  Real<::IDXGIOutput> output_;
  Real<::IDXGIOutput1> output1_;
};

class AdapterAdapter final : public w32::IDXGIAdapter1, public Adapter {
 public:
  explicit AdapterAdapter(::IUnknown* real)
      : Adapter(Identity(real)), adapter_(RealAs<::IDXGIAdapter>(real)), adapter1_(adapter_.As<::IDXGIAdapter1>()) {}
  bool Usable() const { return bool(adapter_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = adapter_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT EnumOutputs(UINT index, w32::IDXGIOutput** pp) override {
    if (!pp) return adapter_->EnumOutputs(index, nullptr);
    ::IDXGIOutput* output = nullptr;
    const HRESULT hr = adapter_->EnumOutputs(index, &output);
    return Out(hr, output, w32::iid_of<w32::IDXGIOutput>(), reinterpret_cast<void**>(pp));
  }
  HRESULT GetDesc(w32::DXGI_ADAPTER_DESC* desc) override { return adapter_->GetDesc(Conv<::DXGI_ADAPTER_DESC*>(desc)); }
  HRESULT GetDesc1(w32::DXGI_ADAPTER_DESC1* desc) override {
    return adapter1_->GetDesc1(Conv<::DXGI_ADAPTER_DESC1*>(desc));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IDXGIAdapter) || iid == __uuidof(::IDXGIObject) || iid == __uuidof(::IUnknown))
      return adapter_.get();
    if (iid == __uuidof(::IDXGIAdapter1)) return adapter1_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IDXGIObject>() ||
        riid == w32::iid_of<w32::IDXGIAdapter>() || (adapter1_ && riid == w32::iid_of<w32::IDXGIAdapter1>()))
      return static_cast<w32::IDXGIAdapter1*>(this);
    return nullptr;
  }

  Real<::IDXGIAdapter> adapter_;
  Real<::IDXGIAdapter1> adapter1_;
};

class SwapChainAdapter final : public w32::IDXGISwapChain1, public Adapter {
 public:
  explicit SwapChainAdapter(::IUnknown* real) : Adapter(Identity(real)), chain_(RealAs<::IDXGISwapChain1>(real)) {}
  bool Usable() const { return bool(chain_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = chain_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT Present(UINT syncInterval, UINT flags) override { return chain_->Present(syncInterval, flags); }
  HRESULT GetBuffer(UINT index, const w32::IID& riid, void** pp) override {
    if (!pp) return chain_->GetBuffer(index, ToWin(riid), nullptr);
    ::IUnknown* buffer = nullptr;
    const HRESULT hr = chain_->GetBuffer(index, ToWin(riid), reinterpret_cast<void**>(&buffer));
    return Out(hr, buffer, riid, pp);
  }
  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, w32::DXGI_FORMAT format, UINT flags) override {
    return chain_->ResizeBuffers(count, width, height, static_cast<::DXGI_FORMAT>(format), flags);
  }
  HRESULT GetDesc1(w32::DXGI_SWAP_CHAIN_DESC1* desc) override {
    return chain_->GetDesc1(Conv<::DXGI_SWAP_CHAIN_DESC1*>(desc));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IDXGISwapChain1) || iid == __uuidof(::IDXGIObject) || iid == __uuidof(::IUnknown))
      return chain_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IDXGIObject>() ||
        riid == w32::iid_of<w32::IDXGISwapChain1>())
      return static_cast<w32::IDXGISwapChain1*>(this);
    return nullptr;
  }

  Real<::IDXGISwapChain1> chain_;
};

class FactoryAdapter final : public w32::IDXGIFactory6, public Adapter {
 public:
  explicit FactoryAdapter(::IUnknown* real)
      : Adapter(Identity(real)),
        factory_(RealAs<::IDXGIFactory>(real)),
        factory1_(factory_.As<::IDXGIFactory1>()),
        factory2_(factory_.As<::IDXGIFactory2>()),
        factory3_(factory_.As<::IDXGIFactory3>()),
        factory4_(factory_.As<::IDXGIFactory4>()),
        factory5_(factory_.As<::IDXGIFactory5>()),
        factory6_(factory_.As<::IDXGIFactory6>()) {}
  bool Usable() const { return bool(factory_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetParent(const w32::IID& riid, void** pp) override {
    ::IUnknown* parent = nullptr;
    const HRESULT hr = factory_->GetParent(ToWin(riid), reinterpret_cast<void**>(&parent));
    return Out(hr, parent, riid, pp);
  }
  HRESULT EnumAdapters(UINT index, w32::IDXGIAdapter** pp) override {
    if (!pp) return factory_->EnumAdapters(index, nullptr);
    ::IDXGIAdapter* adapter = nullptr;
    const HRESULT hr = factory_->EnumAdapters(index, &adapter);
    return Out(hr, adapter, w32::iid_of<w32::IDXGIAdapter>(), reinterpret_cast<void**>(pp));
  }
  HRESULT EnumAdapters1(UINT index, w32::IDXGIAdapter1** pp) override {
    if (!pp) return factory1_->EnumAdapters1(index, nullptr);
    ::IDXGIAdapter1* adapter = nullptr;
    const HRESULT hr = factory1_->EnumAdapters1(index, &adapter);
    return Out(hr, adapter, w32::iid_of<w32::IDXGIAdapter1>(), reinterpret_cast<void**>(pp));
  }
  w32::BOOL IsCurrent() override { return factory1_->IsCurrent(); }
  HRESULT CreateSwapChainForComposition(w32::IUnknown* device, const w32::DXGI_SWAP_CHAIN_DESC1* desc,
                                        w32::IDXGIObject* restrictToOutput, w32::IDXGISwapChain1** pp) override {
    ::IUnknown* realDevice = Unwrap<::IUnknown>(device);
    ::IDXGIOutput* realOutput = Unwrap<::IDXGIOutput>(restrictToOutput);
    if ((device && !realDevice) || (restrictToOutput && !realOutput))
      return Failed(reinterpret_cast<void**>(pp), E_INVALIDARG);
    ::IDXGISwapChain1* chain = nullptr;
    const HRESULT hr = factory2_->CreateSwapChainForComposition(realDevice, Conv<const ::DXGI_SWAP_CHAIN_DESC1*>(desc),
                                                                realOutput, pp ? &chain : nullptr);
    if (!pp) return hr;
    return Out(hr, chain, w32::iid_of<w32::IDXGISwapChain1>(), reinterpret_cast<void**>(pp));
  }
  UINT GetCreationFlags() override { return factory3_->GetCreationFlags(); }
  HRESULT EnumAdapterByLuid(w32::LUID luid, const w32::IID& riid, void** pp) override {
    if (!pp) return factory4_->EnumAdapterByLuid(Conv<::LUID>(luid), ToWin(riid), nullptr);
    ::IUnknown* adapter = nullptr;
    const HRESULT hr =
        factory4_->EnumAdapterByLuid(Conv<::LUID>(luid), ToWin(riid), reinterpret_cast<void**>(&adapter));
    return Out(hr, adapter, riid, pp);
  }
  HRESULT EnumAdapterByGpuPreference(UINT index, w32::DXGI_GPU_PREFERENCE preference, const w32::IID& riid,
                                     void** pp) override {
    const auto realPreference = static_cast<::DXGI_GPU_PREFERENCE>(preference);
    if (!pp) return factory6_->EnumAdapterByGpuPreference(index, realPreference, ToWin(riid), nullptr);
    ::IUnknown* adapter = nullptr;
    const HRESULT hr =
        factory6_->EnumAdapterByGpuPreference(index, realPreference, ToWin(riid), reinterpret_cast<void**>(&adapter));
    return Out(hr, adapter, riid, pp);
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IDXGIFactory) || iid == __uuidof(::IDXGIObject) || iid == __uuidof(::IUnknown))
      return factory_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    const bool answered = riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IDXGIObject>() ||
                          riid == w32::iid_of<w32::IDXGIFactory>() ||
                          (factory1_ && riid == w32::iid_of<w32::IDXGIFactory1>()) ||
                          (factory2_ && riid == w32::iid_of<w32::IDXGIFactory2>()) ||
                          (factory3_ && riid == w32::iid_of<w32::IDXGIFactory3>()) ||
                          (factory4_ && riid == w32::iid_of<w32::IDXGIFactory4>()) ||
                          (factory5_ && riid == w32::iid_of<w32::IDXGIFactory5>()) ||
                          (factory6_ && riid == w32::iid_of<w32::IDXGIFactory6>());
    return answered ? static_cast<w32::IDXGIFactory6*>(this) : nullptr;
  }

  Real<::IDXGIFactory> factory_;
  Real<::IDXGIFactory1> factory1_;
  Real<::IDXGIFactory2> factory2_;
  Real<::IDXGIFactory3> factory3_;
  Real<::IDXGIFactory4> factory4_;
  Real<::IDXGIFactory5> factory5_;
  Real<::IDXGIFactory6> factory6_;
};

}  // namespace

Adapter* MakeOutput(::IUnknown* real) { return MakeIfUsable<OutputAdapter>(real); }
Adapter* MakeAdapter(::IUnknown* real) { return MakeIfUsable<AdapterAdapter>(real); }
Adapter* MakeFactory(::IUnknown* real) { return MakeIfUsable<FactoryAdapter>(real); }
Adapter* MakeSwapChain(::IUnknown* real) { return MakeIfUsable<SwapChainAdapter>(real); }

}  // namespace win

namespace w32 {

HRESULT CreateDXGIFactory1(const w32::IID& riid, void** ppFactory) {
  if (!ppFactory) return E_INVALIDARG;
  ::IUnknown* factory = nullptr;
  const HRESULT hr = ::CreateDXGIFactory1(win::ToWin(riid), reinterpret_cast<void**>(&factory));
  return win::Out(hr, factory, riid, ppFactory);
}

HRESULT CreateDXGIFactory2(UINT Flags, const w32::IID& riid, void** ppFactory) {
  if (!ppFactory) return E_INVALIDARG;
  ::IUnknown* factory = nullptr;
  const HRESULT hr = ::CreateDXGIFactory2(Flags, win::ToWin(riid), reinterpret_cast<void**>(&factory));
  return win::Out(hr, factory, riid, ppFactory);
}

}  // namespace w32
