// The Windows Runtime path of the touchpad gesture settings, as far as mingw-w64's headers reach:
// RoInitialize and the string handles go to Windows (forwarders.txt), and the "GetSetting" export
// of "SettingsHandlers_nt.dll" is handed out wrapped, so its setting objects and their values
// reach the system only through adapters. Windows.Foundation's property values (IPropertyValue and
// its statics) are absent from mingw-w64 10's headers: their activation answers as for a class
// Windows does not have, and a read value is not a property value here.
#include <atomic>
#include <new>

#include "w32/module.h"
#include "w32/winrt.h"
#include "win_types.h"
// after windows.h
#include <inspectable.h>

namespace win {

// The setting object as the settings library documents its use: after the IUnknown and
// IInspectable methods, seven others, then the read of a named property and its write. Outside the
// unnamed namespace: with no implementation in sight there, the compiler would take its calls for
// calls of the pure declarations.
struct RealSettingItem : ::IInspectable {
  virtual w32::HRESULT STDMETHODCALLTYPE Unused6() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused7() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused8() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused9() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused10() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused11() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE Unused12() = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE GetValue(::HSTRING name, ::IInspectable** value) = 0;
  virtual w32::HRESULT STDMETHODCALLTYPE SetValue(::HSTRING name, ::IInspectable* value) = 0;
};
using RealGetSetting = w32::HRESULT(STDMETHODCALLTYPE*)(::HSTRING id, RealSettingItem** setting, ::UINT32 reserved);

namespace {

using w32::HRESULT;
using w32::ULONG;

// Answers QueryInterface with the adapter itself: how an in-parameter is known to be ours.
constexpr w32::IID kValueAdapterIid = w32::GuidFromString("{8e3b1f27-5c4d-4a9e-b2f0-6d71c9a0e4b5}");

// One reference on a real object and one count of its own.
template <class W, class R>
class Wrapper : public W {
 public:
  explicit Wrapper(R* real) noexcept : real_(real) {}
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetIids(ULONG* count, w32::IID** iids) override {
    return real_->GetIids(Conv<::ULONG*>(count), Conv<::IID**>(iids));
  }
  HRESULT GetRuntimeClassName(w32::HSTRING* name) override {
    return real_->GetRuntimeClassName(Conv<::HSTRING*>(name));
  }
  HRESULT GetTrustLevel(int* level) override { return real_->GetTrustLevel(reinterpret_cast<::TrustLevel*>(level)); }
  R* Real() const noexcept { return real_; }

 protected:
  virtual ~Wrapper() { real_->Release(); }

 private:
  R* real_;
  std::atomic<ULONG> refs_{1};
};

class ValueAdapter final : public Wrapper<w32::IInspectable, ::IInspectable> {
 public:
  using Wrapper::Wrapper;
  HRESULT QueryInterface(const w32::IID& riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == kValueAdapterIid) {
      *pp = this;
      return S_OK;
    }
    // IPropertyValue among the others: no w32 interface can stand for it here.
    if (riid != w32::iid_of<w32::IUnknown>() && riid != w32::iid_of<w32::IInspectable>()) return E_NOINTERFACE;
    AddRef();
    *pp = static_cast<w32::IInspectable*>(this);
    return S_OK;
  }
};

::IInspectable* UnwrapValue(w32::IInspectable* value) {
  void* ours = nullptr;
  if (!value || FAILED(value->QueryInterface(kValueAdapterIid, &ours)) || !ours) return nullptr;
  return static_cast<ValueAdapter*>(ours)->Real();
}

class SettingAdapter final : public Wrapper<w32::ISettingItem, RealSettingItem> {
 public:
  using Wrapper::Wrapper;
  HRESULT QueryInterface(const w32::IID& riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid != w32::iid_of<w32::IUnknown>() && riid != w32::iid_of<w32::IInspectable>()) return E_NOINTERFACE;
    AddRef();
    *pp = static_cast<w32::ISettingItem*>(this);
    return S_OK;
  }
  // The system calls none of these.
  HRESULT Unused6() override { return E_NOTIMPL; }
  HRESULT Unused7() override { return E_NOTIMPL; }
  HRESULT Unused8() override { return E_NOTIMPL; }
  HRESULT Unused9() override { return E_NOTIMPL; }
  HRESULT Unused10() override { return E_NOTIMPL; }
  HRESULT Unused11() override { return E_NOTIMPL; }
  HRESULT Unused12() override { return E_NOTIMPL; }
  HRESULT GetValue(w32::HSTRING name, w32::IInspectable** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    ::IInspectable* real = nullptr;
    const HRESULT hr = Real()->GetValue(Conv<::HSTRING>(name), &real);
    if (!real) return hr;
    if (FAILED(hr)) {
      real->Release();
      return hr;
    }
    auto* wrapped = new (std::nothrow) ValueAdapter(real);
    if (!wrapped) {
      real->Release();
      return E_OUTOFMEMORY;
    }
    *value = wrapped;
    return hr;
  }
  HRESULT SetValue(w32::HSTRING name, w32::IInspectable* value) override {
    ::IInspectable* real = UnwrapValue(value);
    if (value && !real) return E_INVALIDARG;  // not a value this backend handed out
    return Real()->SetValue(Conv<::HSTRING>(name), real);
  }
};

std::atomic<RealGetSetting> gRealGetSetting{nullptr};

HRESULT GetSettingThroughAdapter(w32::HSTRING id, w32::ISettingItem** setting, w32::UINT32 reserved) {
  if (!setting) return E_POINTER;
  *setting = nullptr;
  const RealGetSetting real = gRealGetSetting.load();
  if (!real) return E_UNEXPECTED;
  RealSettingItem* item = nullptr;
  const HRESULT hr = real(Conv<::HSTRING>(id), &item, reserved);
  if (!item) return hr;
  if (FAILED(hr)) {
    item->Release();
    return hr;
  }
  auto* wrapped = new (std::nothrow) SettingAdapter(item);
  if (!wrapped) {
    item->Release();
    return E_OUTOFMEMORY;
  }
  *setting = wrapped;
  return hr;
}

bool IsSettingsLibrary(::HMODULE module) {
  wchar_t path[MAX_PATH];
  const ::DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const wchar_t* name = path + n;
  while (name > path && name[-1] != L'\\' && name[-1] != L'/') --name;
  return ::CompareStringOrdinal(name, -1, L"SettingsHandlers_nt.dll", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

}  // namespace win

namespace w32 {

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  const FARPROC found = win::Forward<FARPROC>(&::GetProcAddress, hModule, lpProcName);
  // An ordinal is no name.
  if (!found || reinterpret_cast<std::uintptr_t>(lpProcName) <= 0xFFFF || std::strcmp(lpProcName, "GetSetting") != 0 ||
      !win::IsSettingsLibrary(reinterpret_cast<::HMODULE>(hModule)))
    return found;
  win::gRealGetSetting.store(reinterpret_cast<win::RealGetSetting>(found));
  return reinterpret_cast<FARPROC>(&win::GetSettingThroughAdapter);
}

HRESULT RoGetActivationFactory(HSTRING, REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return REGDB_E_CLASSNOTREG;
}

}  // namespace w32
