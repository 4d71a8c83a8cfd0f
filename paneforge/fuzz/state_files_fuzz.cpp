// Arbitrary text through the readers of the brightness and window-restore-setting state files.
// Nothing may crash; an accepted brightness is 0..100; whatever a reader accepts, written back as
// the engine writes it, reads back to the same value (and the same "restored" mark).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_state/brightness_manager.h"
#include "desktop_state/cursor_and_restore_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto state = paneforge::ReadBrightnessState(text);
    if (state.result != paneforge::BrightnessState::Result::Ok) return 0;
    if (state.level > 100) std::abort();
    const auto again = paneforge::ReadBrightnessState(nlohmann::json{{"brightness", state.level}}.dump(4));
    if (again.result != paneforge::BrightnessState::Result::Ok || again.level != state.level) std::abort();
  } else {
    const auto state = paneforge::ReadRestoreWindowsSettingState(text);
    if (state.result != paneforge::RestoreWindowsSettingState::Result::Ok) return 0;
    nlohmann::json written{{"restoreWindowsSetting", state.enabled}};
    if (state.restored) written["restored"] = true;
    const auto again = paneforge::ReadRestoreWindowsSettingState(written.dump(4));
    if (again.result != paneforge::RestoreWindowsSettingState::Result::Ok || again.enabled != state.enabled ||
        again.restored != state.restored)
      std::abort();
  }
  return 0;
}
