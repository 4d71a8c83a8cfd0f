// Composition swap chains: flip-model buffers as device textures; Present keeps a copy of what was
// shown for the control side.
#include <atomic>
#include <map>
#include <mutex>

#include "internal/composition_internal.h"
#include "internal/d3d11_internal.h"
#include "internal/swapchain_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {
namespace {

class SwapChainImpl;

struct Registry {
  std::mutex mutex;
  std::map<const IDXGISwapChain1*, SwapChainImpl*> live;
};
Registry& R() {
  static auto* r = new Registry;
  return *r;
}

class SwapChainImpl final : public IDXGISwapChain1 {
 public:
  SwapChainImpl(ComPtr<ID3D11Device> device, const DXGI_SWAP_CHAIN_DESC1& desc) : device_(std::move(device)), desc_(desc) {
    std::lock_guard lk(R().mutex);
    R().live[this] = this;
  }
  ~SwapChainImpl() {
    std::lock_guard lk(R().mutex);
    R().live.erase(this);
  }
  HRESULT MakeBuffers() {
    buffers_.clear();
    for (UINT i = 0; i < desc_.BufferCount; ++i) {
      D3D11_TEXTURE2D_DESC t{};
      t.Width = desc_.Width;
      t.Height = desc_.Height;
      t.MipLevels = 1;
      t.ArraySize = 1;
      t.Format = desc_.Format;
      t.SampleDesc = {1, 0};
      t.Usage = D3D11_USAGE_DEFAULT;
      t.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      ComPtr<ID3D11Texture2D> tex;
      HRESULT hr = device_->CreateTexture2D(&t, nullptr, tex.GetAddressOf());
      if (hr < 0) return hr;
      buffers_.push_back(std::move(tex));
    }
    return S_OK;
  }

  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == iid_of<IUnknown>() || riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGISwapChain1>()) {
      *pp = static_cast<IDXGISwapChain1*>(this);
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

  HRESULT Present(UINT sync, UINT flags) override {
    if (auto code = sim::Injected("Present")) return static_cast<HRESULT>(*code);
    std::vector<std::uint8_t> bytes;
    UINT pitch = 0;
    if (!buffers_.empty()) sim::d3d::ReadTextureBytes(buffers_[0].Get(), bytes, pitch);
    {
      std::lock_guard lk(R().mutex);
      record_.presents.push_back({sync, flags});
      record_.lastPresented = std::move(bytes);
      record_.lastSize = {static_cast<LONG>(desc_.Width), static_cast<LONG>(desc_.Height)};
    }
    detail::CompositionPresented(this);
    return S_OK;
  }
  HRESULT GetBuffer(UINT index, REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (index >= buffers_.size()) return DXGI_ERROR_INVALID_CALL;
    return buffers_[index]->QueryInterface(riid, pp);
  }
  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override {
    if (auto code = sim::Injected("ResizeBuffers")) return static_cast<HRESULT>(*code);
    // Every buffer must be back with the swap chain: only our own reference may remain.
    for (auto& b : buffers_) {
      b->AddRef();
      if (b->Release() > 1) return DXGI_ERROR_INVALID_CALL;
    }
    {
      // The control side reads the description from its own thread.
      std::lock_guard lk(R().mutex);
      if (count) desc_.BufferCount = count;
      if (width) desc_.Width = width;
      if (height) desc_.Height = height;
      if (format != DXGI_FORMAT_UNKNOWN) desc_.Format = format;
      desc_.Flags = flags;
      record_.resizes.push_back(desc_);
    }
    return MakeBuffers();
  }
  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* d) override {
    if (!d) return E_POINTER;
    *d = desc_;
    return S_OK;
  }

  // Called with the registry's lock held, which also keeps the chain alive.
  detail::SwapChainRecord RecordLocked() const {
    detail::SwapChainRecord r = record_;
    r.desc = desc_;
    return r;
  }

 private:
  std::atomic<ULONG> refs_{1};
  ComPtr<ID3D11Device> device_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  std::vector<ComPtr<ID3D11Texture2D>> buffers_;
  detail::SwapChainRecord record_;
};

}  // namespace

namespace detail {

HRESULT CreateCompositionSwapChain(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain1** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (auto code = sim::Injected("CreateSwapChainForComposition")) return static_cast<HRESULT>(*code);
  if (!device || !desc || desc->Width == 0 || desc->Height == 0 || desc->BufferCount < 2 || desc->BufferCount > 16 ||
      (desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL && desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD) ||
      desc->SampleDesc.Count != 1)
    return DXGI_ERROR_INVALID_CALL;
  ComPtr<ID3D11Device> d3d;
  if (device->QueryInterface(iid_of<ID3D11Device>(), reinterpret_cast<void**>(d3d.GetAddressOf())) < 0)
    return E_INVALIDARG;
  auto* chain = new SwapChainImpl(d3d, *desc);
  if (HRESULT hr = chain->MakeBuffers(); hr < 0) {
    chain->Release();
    return hr;
  }
  *pp = chain;
  return S_OK;
}

std::optional<SwapChainRecord> SwapChainRecordOf(IDXGISwapChain1* chain) {
  std::lock_guard lk(R().mutex);
  auto it = R().live.find(chain);
  if (it == R().live.end()) return std::nullopt;
  return it->second->RecordLocked();
}

int LiveSwapChains() {
  std::lock_guard lk(R().mutex);
  return static_cast<int>(R().live.size());
}

}  // namespace detail
}  // namespace w32
