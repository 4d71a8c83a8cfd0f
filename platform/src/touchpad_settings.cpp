// The modelled "SettingsHandlers_nt.dll": one setting object per GetSetting call, reading and
// writing its "Value" in the shell's shared state.
#include <exception>
#include <string>

#include "internal/shell_internal.h"
#include "internal/touchpad_settings_internal.h"
#include "internal/winrt_internal.h"
#include "w32/errors.h"
#include "w32/seh.h"
#include "w32/sim/inject.h"

namespace w32::detail::touchpadsettings {
namespace {

std::string Utf8(HSTRING s) {
  UINT32 n = 0;
  LPCWSTR p = WindowsGetStringRawBuffer(s, &n);
  return p ? sim::InjectUtf8(std::u16string_view(p, n)) : std::string();
}

class Setting final : public winrt::Object<ISettingItem> {
 public:
  explicit Setting(std::string id) : id_(std::move(id)) {}
  HRESULT Unused6() override { return E_NOTIMPL; }
  HRESULT Unused7() override { return E_NOTIMPL; }
  HRESULT Unused8() override { return E_NOTIMPL; }
  HRESULT Unused9() override { return E_NOTIMPL; }
  HRESULT Unused10() override { return E_NOTIMPL; }
  HRESULT Unused11() override { return E_NOTIMPL; }
  HRESULT Unused12() override { return E_NOTIMPL; }

  HRESULT GetValue(HSTRING name, IInspectable** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (auto code = sim::Injected("ISettingItem::Fault", id_)) RaiseException(*code);
    if (auto code = sim::Injected("ISettingItem::GetValue", id_)) return static_cast<HRESULT>(*code);
    if (Utf8(name) != "Value") return E_INVALIDARG;
    nlohmann::json state = shellsim::ReadState();
    const auto* all = state.contains("touchpadSettings") ? &state["touchpadSettings"] : nullptr;
    if (!all || !all->is_object() || !all->contains(id_)) return E_FAIL;
    *value = winrt::MakePropertyValue((*all)[id_]);
    return S_OK;
  }

  HRESULT SetValue(HSTRING name, IInspectable* value) override {
    if (auto code = sim::Injected("ISettingItem::Fault", id_)) RaiseException(*code);
    if (auto code = sim::Injected("ISettingItem::SetValue", id_)) return static_cast<HRESULT>(*code);
    if (Utf8(name) != "Value") return E_INVALIDARG;
    auto v = winrt::ValueOf(value);
    if (!v) return E_INVALIDARG;
    // A value the machine cannot store (no room, writes cut) fails as the registry under it does,
    // and the setting keeps its value.
    try {
      shellsim::UpdateState([&](nlohmann::json& j) { j["touchpadSettings"][id_] = *v; });
    } catch (const std::exception&) {
      return HRESULT_FROM_WIN32(ERROR_BADDB);
    }
    return S_OK;
  }

 protected:
  bool Answers(REFIID) const override { return false; }

 private:
  std::string id_;
};

}  // namespace

HRESULT GetSetting(HSTRING id, ISettingItem** setting, UINT32) {
  if (!setting) return E_POINTER;
  *setting = nullptr;
  std::string name = Utf8(id);
  if (auto code = sim::Injected("GetSetting", name)) return static_cast<HRESULT>(*code);
  if (name.empty()) return E_INVALIDARG;
  *setting = new Setting(name);
  return S_OK;
}

}  // namespace w32::detail::touchpadsettings
