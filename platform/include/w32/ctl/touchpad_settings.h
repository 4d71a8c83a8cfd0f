// Control side of Windows' touchpad settings library: "SettingsHandlers_nt.dll" as a modelled
// library in the system folder with its export "GetSetting". The values live in the sim root's
// shell.json under "touchpadSettings" (identifier → value), so every process of the machine sees
// the same settings. Failures, by the generic injection (w32/ctl/inject.h), per identifier:
//   "GetSetting" (id)              the export answers the code as its HRESULT
//   "ISettingItem::GetValue" (id)  the read answers the code as its HRESULT
//   "ISettingItem::SetValue" (id)  the write answers the code
//   "ISettingItem::Fault" (id)     the read or write raises the structured exception of that code
// A write that shell.json cannot take (no room, the process's writes cut) answers
// HRESULT_FROM_WIN32(ERROR_BADDB) and the value stays.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace w32::ctl {

struct TouchpadSettings {
  // Registers the library (ctl::Modules::remove / removeExport take it or its export away).
  static void install();
  // The four gesture settings as a fresh Windows has them.
  static void seedDefaults();
  // A value the setting object answers: a string, or another JSON value (a boolean, a number) for
  // a setting whose value is not a string; null removes it (reads fail).
  static void set(const std::string& id, const nlohmann::json& value);
  static std::optional<nlohmann::json> value(const std::string& id);
  static inline const std::u16string kLibrary = u"SettingsHandlers_nt.dll";
  static inline const std::u16string kLibraryPath = u"C:\\Windows\\System32\\SettingsHandlers_nt.dll";
};

}  // namespace w32::ctl
