#include "w32/winrt.h"

#include <atomic>
#include <string>

#include "internal/winrt_internal.h"
#include "w32/com.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"

namespace w32 {
namespace {

using detail::winrt::Object;

std::u16string Text(HSTRING s) {
  UINT32 n = 0;
  LPCWSTR p = WindowsGetStringRawBuffer(s, &n);
  return p ? std::u16string(p, n) : std::u16string();
}

class PropertyValue final : public Object<IPropertyValue> {
 public:
  explicit PropertyValue(nlohmann::json value) : value_(std::move(value)) {}
  HRESULT get_Type(int* type) override {
    if (!type) return E_POINTER;
    if (value_.is_string())
      *type = PropertyType_String;
    else if (value_.is_boolean())
      *type = PropertyType_Boolean;
    else if (value_.is_number_integer())
      *type = PropertyType_Int32;
    else if (value_.is_number())
      *type = PropertyType_Double;
    else
      *type = PropertyType_Empty;
    return S_OK;
  }
  HRESULT GetString(HSTRING* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!value_.is_string()) return TYPE_E_TYPEMISMATCH;
    std::u16string w = sim::Widen(value_.get<std::string>());
    return WindowsCreateString(w.c_str(), static_cast<UINT32>(w.size()), out);
  }
  const nlohmann::json& Value() const { return value_; }

 private:
  nlohmann::json value_;
};

class PropertyValueStatics final : public Object<IPropertyValueStatics> {
 public:
  HRESULT CreateString(HSTRING value, IInspectable** out) override {
    if (!out) return E_POINTER;
    *out = detail::winrt::MakePropertyValue(sim::InjectUtf8(Text(value)));
    return S_OK;
  }
};

}  // namespace

HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  if (auto code = sim::Injected("RoGetActivationFactory", Text(activatableClassId))) return static_cast<HRESULT>(*code);
  if (Text(activatableClassId) != u"Windows.Foundation.PropertyValue") return REGDB_E_CLASSNOTREG;
  auto* statics = new PropertyValueStatics();
  HRESULT hr = statics->QueryInterface(iid, factory);
  statics->Release();
  return hr;
}

namespace detail::winrt {

IInspectable* MakePropertyValue(const nlohmann::json& value) { return new PropertyValue(value); }

std::optional<nlohmann::json> ValueOf(IInspectable* value) {
  if (!value) return std::nullopt;
  IPropertyValue* pv = nullptr;
  if (value->QueryInterface(iid_of<IPropertyValue>(), reinterpret_cast<void**>(&pv)) < 0 || !pv) return std::nullopt;
  std::optional<nlohmann::json> out;
  if (auto* ours = dynamic_cast<PropertyValue*>(pv)) out = ours->Value();
  pv->Release();
  return out;
}

}  // namespace detail::winrt
}  // namespace w32
