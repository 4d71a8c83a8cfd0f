// Direct3D 11, DXGI and WMI in the windows preset. The w32 interfaces hold only the methods the system
// calls, so a real interface pointer is never one of ours: each real object the system meets gets
// one adapter object that implements every w32 interface of its kind over the real one.
//
// - One adapter per real object and kind: asking twice (GetImmediateContext, GetDevice, a second
//   EnumAdapters1) gives the same pointer, as Windows does.
// - An adapter has its own reference count and holds one reference on each real interface it
//   uses; the last Release of the adapter releases them.
// - QueryInterface answers the w32 interfaces the real object supports; an interface of another
//   kind (a device's ID3D11InfoQueue) is asked of the real object and wrapped.
// - Out-parameters come back wrapped; in-parameters are unwrapped (a w32 pointer that is not one
//   of ours reads as null).
// - The records are the SDK's layouts (checked member by member below) and pass by pointer.
#pragma once

#include <atomic>
#include <utility>

#include "w32/d3d11.h"
#include "w32/d3d12.h"
#include "w32/dxgi.h"
#include "w32/wmi.h"
#include "win_types.h"
// windows.h spells GetMessage as GetMessageA/W; the info queue's method keeps its own name here.
#undef GetMessage
// after windows.h
#include <d3d11_1.h>
#include <d3d11sdklayers.h>
#include <d3d12.h>
#include <dxgi1_6.h>

W32WIN_RECORD(DXGI_SAMPLE_DESC, DXGI_SAMPLE_DESC, Count, Quality)
W32WIN_RECORD(D3D11_TEXTURE2D_DESC, D3D11_TEXTURE2D_DESC, Width, Height, MipLevels, ArraySize, Format, SampleDesc,
              Usage, BindFlags, CPUAccessFlags, MiscFlags)
W32WIN_RECORD(D3D11_SUBRESOURCE_DATA, D3D11_SUBRESOURCE_DATA, pSysMem, SysMemPitch, SysMemSlicePitch)
W32WIN_RECORD(D3D11_MAPPED_SUBRESOURCE, D3D11_MAPPED_SUBRESOURCE, pData, RowPitch, DepthPitch)
W32WIN_RECORD(D3D11_BOX, D3D11_BOX, left, top, front, right, bottom, back)
W32WIN_RECORD(D3D11_MESSAGE, D3D11_MESSAGE, Category, Severity, ID, pDescription, DescriptionByteLength)
W32WIN_RECORD(DXGI_ADAPTER_DESC, DXGI_ADAPTER_DESC, Description, VendorId, DeviceId, SubSysId, Revision,
              DedicatedVideoMemory, DedicatedSystemMemory, SharedSystemMemory, AdapterLuid)
W32WIN_RECORD(DXGI_ADAPTER_DESC1, DXGI_ADAPTER_DESC1, Description, VendorId, DeviceId, SubSysId, Revision,
              DedicatedVideoMemory, DedicatedSystemMemory, SharedSystemMemory, AdapterLuid, Flags)
W32WIN_RECORD(DXGI_OUTPUT_DESC, DXGI_OUTPUT_DESC, DeviceName, DesktopCoordinates, AttachedToDesktop, Rotation, Monitor)
W32WIN_RECORD(DXGI_SWAP_CHAIN_DESC1, DXGI_SWAP_CHAIN_DESC1, Width, Height, Format, Stereo, SampleDesc, BufferUsage,
              BufferCount, Scaling, SwapEffect, AlphaMode, Flags)

namespace win {

// One reference on a real interface, released with the holder.
template <class T>
class Real {
 public:
  Real() = default;
  explicit Real(T* p) noexcept : p_(p) {}  // takes over the reference
  Real(const Real&) = delete;
  Real& operator=(const Real&) = delete;
  ~Real() {
    if (p_) p_->Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T** out() noexcept { return &p_; }
  // The same object's interface U, or an empty holder when it has none.
  template <class U>
  Real<U> As() const {
    U* q = nullptr;
    if (p_ && FAILED(p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(&q)))) q = nullptr;
    return Real<U>(q);
  }

 private:
  T* p_ = nullptr;
};

inline const ::IID& ToWin(const w32::IID& riid) { return Conv<const ::IID&>(riid); }

// What a real object is to the system; each kind has its adapter class.
enum class Kind {
  Texture, Context, Device, InfoQueue, D3D12Device, Output, Adapter, Factory, SwapChain,
  WbemLocator, WbemServices, WbemEnum, WbemObject, WbemStatusText  // WMI (wmi.cpp)
};

class Adapter {
 public:
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The held real interface `iid` of the object (no reference added), or null.
  virtual ::IUnknown* RealInterface(const ::IID& iid) = 0;

 protected:
  explicit Adapter(::IUnknown* identity) noexcept : identity_(identity) {}
  virtual ~Adapter() = default;

  // The w32 interface `riid` this adapter implements (no reference added), or null.
  virtual void* Interface(const w32::IID& riid) = 0;

  w32::HRESULT Query(const w32::IID& riid, void** pp);
  w32::ULONG AddRefAdapter() noexcept { return ++refs_; }
  w32::ULONG ReleaseAdapter() noexcept;

 private:
  friend w32::HRESULT WrapAs(Kind kind, ::IUnknown* real, const w32::IID& riid, void** pp);
  friend void Forget(Adapter* a) noexcept;
  bool TryAddRef() noexcept;

  Real<::IUnknown> identity_;  // the object's IUnknown: the key of its adapter
  Kind kind_{};
  std::atomic<w32::ULONG> refs_{1};
};

#define W32WIN_ADAPTER_IUNKNOWN                                                                     \
  w32::HRESULT QueryInterface(const w32::IID& riid, void** pp) override { return Query(riid, pp); } \
  w32::ULONG AddRef() override { return AddRefAdapter(); }                                          \
  w32::ULONG Release() override { return ReleaseAdapter(); }

// The kind of adapter that answers the w32 interface `riid`; false for interfaces w32 lacks.
bool KindOf(const w32::IID& riid, Kind* kind) noexcept;

// Puts the w32 interface `riid` of the real object `real` (any of its interfaces; the caller keeps
// its reference) into *pp: the object's adapter of `kind`, made when it has none yet.
w32::HRESULT WrapAs(Kind kind, ::IUnknown* real, const w32::IID& riid, void** pp);
// The same, the kind read from `riid`.
w32::HRESULT WrapAs(::IUnknown* real, const w32::IID& riid, void** pp);

// Typed out-parameter: *out gets the adapter's interface W, or null.
template <class W>
w32::HRESULT WrapOut(Kind kind, ::IUnknown* real, W** out) {
  return WrapAs(kind, real, w32::iid_of<W>(), reinterpret_cast<void**>(out));
}

// The real interface T behind a w32 pointer made here (no reference added); null for null and for
// an object that is not an adapter of this backend.
::IUnknown* UnwrapAs(w32::IUnknown* p, const ::IID& iid);
template <class T>
T* Unwrap(w32::IUnknown* p) {
  return static_cast<T*>(UnwrapAs(p, __uuidof(T)));
}

// Makers, one per kind (d3d11.cpp, dxgi.cpp): null when the real object lacks the kind's main interface.
Adapter* MakeTexture(::IUnknown* real);
Adapter* MakeContext(::IUnknown* real);
Adapter* MakeDevice(::IUnknown* real);
Adapter* MakeInfoQueue(::IUnknown* real);
Adapter* MakeD3D12Device(::IUnknown* real);
Adapter* MakeOutput(::IUnknown* real);
Adapter* MakeAdapter(::IUnknown* real);
Adapter* MakeFactory(::IUnknown* real);
Adapter* MakeSwapChain(::IUnknown* real);
Adapter* MakeWbemLocator(::IUnknown* real);
Adapter* MakeWbemServices(::IUnknown* real);
Adapter* MakeWbemEnum(::IUnknown* real);
Adapter* MakeWbemObject(::IUnknown* real);
Adapter* MakeWbemStatusText(::IUnknown* real);

// For makers: the real object's interface T, or an empty holder.
template <class T>
Real<T> RealAs(::IUnknown* real) {
  T* q = nullptr;
  if (!real || FAILED(real->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&q)))) q = nullptr;
  return Real<T>(q);
}
::IUnknown* Identity(::IUnknown* real);  // with a reference

// Makes the adapter A over `real`, or null when the real object lacks A's main interface.
template <class A>
Adapter* MakeIfUsable(::IUnknown* real) {
  auto* a = new A(real);
  if (a->Usable()) return a;
  delete a;  // never shared: made under the table's lock, which Release would take
  return nullptr;
}

inline w32::HRESULT Failed(void** pp, w32::HRESULT hr) {
  if (pp) *pp = nullptr;
  return hr;
}

// The result of a real call that made `real` (its reference is taken over here): on success the
// w32 interface `riid` of it in *pp, with the real call's success code.
inline w32::HRESULT Out(w32::HRESULT hr, ::IUnknown* real, const w32::IID& riid, void** pp) {
  Real<::IUnknown> held(real);
  if (FAILED(hr) || !held) return Failed(pp, hr);
  const w32::HRESULT wrapped = WrapAs(held.get(), riid, pp);
  return FAILED(wrapped) ? wrapped : hr;
}

}  // namespace win
