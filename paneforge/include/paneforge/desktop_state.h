// The user's desktop settings a session changes and puts back afterwards: the laptop panel's
// brightness, the cursor size, Windows' window-restore setting, Windows' touchpad gestures and the
// pre-session window layout. The engine and the cleanup tool both reach them only through
// DesktopStateComponent; the tool makes its own, as no engine runs in its process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace paneforge {

class DesktopStateComponent {  // brightness, cursor size, window-restore setting, touchpad, layouts
 public:
  virtual ~DesktopStateComponent() = default;
  // Each save keeps a state file first and changes the setting only once the file holds the
  // user's value; a save whose change then fails removes the file it wrote. A save keeps the value
  // stored only while an earlier save's change is still in effect (the panel at the dim level, the
  // setting off with no restore since); otherwise it stores the current value. Each restore is
  // true also when there is nothing to restore. Failures are logged and give false; the two layout
  // operations let their exceptions through to the caller. The pre-session layout is written once:
  // a usable document from before is kept.
  virtual bool SaveBrightnessStateAndDim() = 0;
  virtual bool DimDisplayBrightness() = 0;
  virtual bool RestoreDisplayBrightness(bool removeState) = 0;
  virtual void SetSessionCursorSize() = 0;
  virtual void ResetCursorSize() = 0;
  virtual bool SaveRestoreWindowsSettingAndDisable() = 0;
  virtual bool RestoreRestoreWindowsSetting(bool removeState) = 0;
  virtual bool SuppressTouchpadGestures() = 0;
  virtual bool RestoreTouchpadGestures(bool removeBackup) = 0;
  virtual bool SavePreVirelithLayout() = 0;
  virtual bool RestorePreVirelithLayout(bool minimizeAll) = 0;
};

// The operations under the component; tests hand their own. An empty one throws
// std::bad_function_call, which the component logs as its operation's failure.
struct DesktopStateServices {
  // The level before dimming to 1, which goes to `keep` first: false from it leaves the screen alone.
  std::function<std::optional<std::int32_t>(const std::function<bool(std::int32_t level)>& keep)>
      getAndSetBrightness;
  std::function<bool(std::uint32_t level)> setBrightness;
  std::function<bool(std::uint32_t level)> writeBrightnessState;
  std::function<bool()> brightnessStateFileExists;
  std::function<std::optional<std::uint32_t>()> storedBrightness;  // nothing for a missing or unusable file
  std::function<bool()> restoreBrightnessFromFile;
  std::function<void()> removeBrightnessStateFile;
  std::function<void()> setSessionCursorSize;
  std::function<void()> resetCursorSize;
  std::function<std::optional<bool>()> getCurrentRestoreWindowsSetting;
  std::function<bool(bool enabled)> setRestoreWindowsSetting;
  std::function<bool(bool enabled)> writeRestoreWindowsSettingState;
  std::function<bool()> restoreWindowsSettingStateFileExists;
  std::function<std::optional<bool>()> storedRestoreWindowsSetting;  // nothing for a missing or unusable file
  // Whether a restore that kept the state file has put its setting back since the save.
  std::function<bool()> restoreWindowsSettingStateRestored;
  std::function<bool()> markRestoreWindowsSettingStateRestored;
  std::function<bool()> restoreRestoreWindowsSettingFromFile;
  std::function<void()> removeRestoreWindowsSettingStateFile;
  std::function<bool()> suppressTouchpadGestures;
  std::function<bool(bool removeBackup)> restoreTouchpadGestures;
  std::function<bool()> savePreVirelithLayout;
  std::function<bool(bool minimizeAll)> restorePreVirelithLayout;
};

// The operations of this build (WMI and DDC/CI, the registry, the settings handler, the layout files).
DesktopStateServices ProductDesktopStateServices();

std::unique_ptr<DesktopStateComponent> MakeDesktopState(DesktopStateServices services = ProductDesktopStateServices());

}  // namespace paneforge
