// IUnknown, interface ids and ComPtr: the base of every COM-style interface.
#pragma once

#include <type_traits>
#include <utility>

#include "w32/types.h"

namespace w32 {

// Each interface declares `static constexpr IID kIID`; iid_of<T>() stands in for __uuidof.
template <class T>
constexpr const IID& iid_of() {
  return T::kIID;
}

struct IUnknown {
  static constexpr IID kIID = GuidFromString("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(iid_of<Q>(), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};

template <class T>
class ComPtr {
 public:
  using InterfaceType = T;
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.Get())) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& o) noexcept {
    if (this != &o) ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T** GetAddressOf() noexcept { return &p_; }
  T* const* GetAddressOf() const noexcept { return &p_; }
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }
  // Takes over a reference without adding one.
  void Attach(T* p) noexcept {
    Reset();
    p_ = p;
  }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  ULONG Reset() noexcept {
    ULONG left = 0;
    if (T* p = std::exchange(p_, nullptr)) left = p->Release();
    return left;
  }
  void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (!p_) return static_cast<HRESULT>(0x80004003u);  // E_POINTER
    return p_->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return static_cast<HRESULT>(0x80004003u);
    *out = p_;
    if (p_) p_->AddRef();
    return 0;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// IID_PPV_ARGS stand-in: an interface id and a typed out pointer.
#define W32_IID_PPV_ARGS(pp) ::w32::iid_of<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), reinterpret_cast<void**>(pp)
#define IID_PPV_ARGS(pp) W32_IID_PPV_ARGS(pp)

}  // namespace w32
