#include "w32/ctl/touchpad_settings.h"

#include "../internal/shell_internal.h"
#include "../internal/touchpad_settings_internal.h"
#include "w32/ctl/module.h"

namespace w32::ctl {

void TouchpadSettings::install() {
  Modules::addModelled(kLibrary,
                       {{"GetSetting", reinterpret_cast<void*>(&detail::touchpadsettings::GetSetting)}},
                       kLibraryPath);
}

void TouchpadSettings::seedDefaults() {
  set("SystemSettings_Input_Touch_ThreeFingerSlideEnabled", "SwitchApps");
  set("SystemSettings_Input_Touch_FourFingerSlideEnabled", "SwitchDesktops");
  set("SystemSettings_Input_Touch_ThreeFingerTapEnabled", "Search");
  set("SystemSettings_Input_Touch_FourFingerTapEnabled", "NotificationCenter");
}

void TouchpadSettings::set(const std::string& id, const nlohmann::json& value) {
  shellsim::UpdateState([&](nlohmann::json& j) {
    if (value.is_null()) {
      if (j.contains("touchpadSettings") && j["touchpadSettings"].is_object()) j["touchpadSettings"].erase(id);
    } else {
      j["touchpadSettings"][id] = value;
    }
  });
}

std::optional<nlohmann::json> TouchpadSettings::value(const std::string& id) {
  nlohmann::json state = shellsim::ReadState();
  if (!state.contains("touchpadSettings") || !state["touchpadSettings"].contains(id)) return std::nullopt;
  return state["touchpadSettings"][id];
}

}  // namespace w32::ctl
