// Shared between the Windows Runtime area and the modelled settings library.
#pragma once

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "w32/winrt.h"

namespace w32::detail::winrt {

// A Windows.Foundation.PropertyValue holding the value (a string, a bool or a number); count 1.
IInspectable* MakePropertyValue(const nlohmann::json& value);
// What a property value holds; nullopt for an object that is not one.
std::optional<nlohmann::json> ValueOf(IInspectable* value);

// A minimal IInspectable implementation: counts, and answers the listed interfaces.
template <class Interface>
class Object : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IUnknown::kIID || riid == IInspectable::kIID || Answers(riid)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetIids(ULONG* count, IID** iids) override {
    if (count) *count = 0;
    if (iids) *iids = nullptr;
    return S_OK;
  }
  HRESULT GetRuntimeClassName(HSTRING* name) override {
    if (name) *name = nullptr;
    return S_OK;
  }
  HRESULT GetTrustLevel(int* level) override {
    if (level) *level = 0;
    return S_OK;
  }

 protected:
  virtual ~Object() = default;
  virtual bool Answers(REFIID riid) const { return riid == iid_of<Interface>(); }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace w32::detail::winrt
