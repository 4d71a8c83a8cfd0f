#include "desktop_state/desktop_state.h"

#include <spdlog/spdlog.h>

#include "desktop_state/brightness_manager.h"
#include "desktop_state/cursor_and_restore_setting.h"
#include "desktop_state/touchpad_settings.h"
#include "desktop_state/windows_state_restorer.h"

namespace paneforge {

namespace {

// Every exception is logged as a warning and gives false.
template <class F>
bool Wrapped(const char* failure, F&& f) {
  try {
    return f();
  } catch (...) {
    spdlog::warn(failure);
    return false;
  }
}

class DesktopState final : public DesktopStateComponent {
 public:
  explicit DesktopState(DesktopStateServices services) : s_(std::move(services)) {}

  bool SaveBrightnessStateAndDim() override {
    return Wrapped("DumpAndSetBrightness failed", [&] {
      // A save during a session (a client restarted mid-session) finds the user's level stored and
      // the panel already dimmed: only dim.
      if (s_.brightnessStateFileExists()) {
        if (auto stored = s_.storedBrightness()) {
          spdlog::info("[BrightnessManager] Keeping the stored brightness {}", *stored);
          return s_.setBrightness(1);
        }
        spdlog::warn("[BrightnessManager] Brightness state file is unusable, saving the current brightness");
      }
      bool kept = true;
      // The panel is dimmed only once the state file holds the level before.
      auto keep = [&](std::int32_t level) {
        kept = s_.writeBrightnessState(static_cast<std::uint32_t>(level));
        return kept;
      };
      if (s_.getAndSetBrightness(keep)) return true;
      if (kept) spdlog::error("[BrightnessManager] Failed to get and set brightness");
      return false;
    });
  }

  bool DimDisplayBrightness() override {
    return Wrapped("DimDisplayBrightness failed", [&] { return s_.setBrightness(1); });
  }

  bool RestoreDisplayBrightness(bool removeState) override {
    return Wrapped("RestoreDisplayBrightness failed", [&] {
      spdlog::info("[BrightnessManager] Restoring brightness");
      if (!s_.brightnessStateFileExists()) return true;
      if (!s_.restoreBrightnessFromFile()) {
        spdlog::error("[BrightnessManager] Failed to restore brightness from JSON");
        return false;
      }
      if (removeState) s_.removeBrightnessStateFile();
      return true;
    });
  }

  // A build without them leaves the cursor alone.
  void SetSessionCursorSize() override {
    if (s_.setSessionCursorSize) s_.setSessionCursorSize();
  }
  void ResetCursorSize() override {
    if (s_.resetCursorSize) s_.resetCursorSize();
  }

  bool SaveRestoreWindowsSettingAndDisable() override {
    return Wrapped("SaveRestoreWindowsSettingAndDisable failed", [&] {
      // As the brightness: a second save keeps the user's setting stored before.
      if (s_.restoreWindowsSettingStateFileExists()) {
        if (auto stored = s_.storedRestoreWindowsSetting()) {
          spdlog::info("Keeping the stored restore windows setting {}", *stored);
          return s_.setRestoreWindowsSetting(false);
        }
        spdlog::warn("Restore windows setting state file is unusable, saving the current setting");
      }
      auto previous = s_.getCurrentRestoreWindowsSetting();
      // The setting changes only once the state file holds the user's value.
      if (previous && !s_.writeRestoreWindowsSettingState(*previous)) return false;
      if (previous && s_.setRestoreWindowsSetting(false)) return true;
      spdlog::error("Failed to get and set restore windows setting");
      return false;
    });
  }

  bool RestoreRestoreWindowsSetting(bool removeState) override {
    return Wrapped("RestoreRestoreWindowsSetting failed", [&] {
      spdlog::info("Restoring restore windows setting");
      if (!s_.restoreWindowsSettingStateFileExists()) return true;
      if (!s_.restoreRestoreWindowsSettingFromFile()) {
        spdlog::error("Failed to restore restore windows setting from JSON");
        return false;
      }
      if (removeState) s_.removeRestoreWindowsSettingStateFile();
      return true;
    });
  }

  bool SuppressTouchpadGestures() override {
    return Wrapped("SuppressTouchpadGestures failed", [&] { return s_.suppressTouchpadGestures(); });
  }

  bool RestoreTouchpadGestures(bool removeBackup) override {
    return Wrapped("RestoreTouchpadGestures failed", [&] { return s_.restoreTouchpadGestures(removeBackup); });
  }

  bool SavePreVirelithLayout() override { return s_.savePreVirelithLayout(); }
  bool RestorePreVirelithLayout(bool minimizeAll) override { return s_.restorePreVirelithLayout(minimizeAll); }

 private:
  DesktopStateServices s_;
};

}  // namespace

DesktopStateServices ProductDesktopStateServices() {
  DesktopStateServices s;
  s.getAndSetBrightness = [](const BrightnessManager::KeepLevel& keep) {
    return BrightnessManager::GetAndSetBrightness(keep);
  };
  s.setBrightness = [](std::uint32_t level) { return BrightnessManager::SetBrightness(level); };
  s.writeBrightnessState = [](std::uint32_t level) { return BrightnessManager::WriteBrightnessState(level); };
  s.brightnessStateFileExists = [] { return BrightnessManager::StateFileExists(); };
  s.storedBrightness = [] { return BrightnessManager::StoredBrightness(); };
  s.restoreBrightnessFromFile = [] { return BrightnessManager::RestoreBrightnessFromFile(); };
  s.removeBrightnessStateFile = [] { BrightnessManager::RemoveStateFile(); };
  s.setSessionCursorSize = [] { paneforge::SetSessionCursorSize(); };
  s.resetCursorSize = [] { paneforge::ResetCursorSize(); };
  s.getCurrentRestoreWindowsSetting = [] { return GetCurrentRestoreWindowsSetting(); };
  s.setRestoreWindowsSetting = [](bool enabled) { return SetRestoreWindowsSetting(enabled); };
  s.writeRestoreWindowsSettingState = [](bool enabled) { return WriteRestoreWindowsSettingState(enabled); };
  s.restoreWindowsSettingStateFileExists = [] { return RestoreWindowsSettingStateFileExists(); };
  s.storedRestoreWindowsSetting = [] { return StoredRestoreWindowsSetting(); };
  s.restoreRestoreWindowsSettingFromFile = [] { return RestoreRestoreWindowsSettingFromFile(); };
  s.removeRestoreWindowsSettingStateFile = [] { RemoveRestoreWindowsSettingStateFile(); };
  s.suppressTouchpadGestures = [] { return paneforge::SuppressTouchpadGestures(); };
  s.restoreTouchpadGestures = [](bool removeBackup) { return paneforge::RestoreTouchpadGestures(removeBackup); };
  s.savePreVirelithLayout = [] {
    spdlog::info("DumpPreVirelithLayoutToJsonFile. Getting current layout...");
    return WindowsStateRestorer::DumpLayoutToJsonFile(WindowsStateRestorer::GetPreVirlithLayoutFilePath(),
                                                      WindowsStateRestorer::GetCurrentLayout(false, nullptr));
  };
  s.restorePreVirelithLayout = [](bool minimizeAll) {
    return WindowsStateRestorer::RestorePreVirelithLayout(minimizeAll);
  };
  return s;
}

std::unique_ptr<DesktopStateComponent> MakeDesktopState(DesktopStateServices services) {
  return std::make_unique<DesktopState>(std::move(services));
}

}  // namespace paneforge
