#include "paneforge/desktop_state.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "desktop_state/brightness_manager.h"
#include "desktop_state/cursor_and_restore_setting.h"
#include "paneforge/touchpad_settings.h"
#include "desktop_state/windows_state_restorer.h"

namespace paneforge {

namespace {

// Every exception is logged as a warning and gives false.
template <class F>
bool Wrapped(const char* failure, F&& f) {
  try {
    return f();
  } catch (...) {
    vlog::warn(failure);
    return false;
  }
}

class DesktopState final : public DesktopStateComponent {
 public:
  explicit DesktopState(DesktopStateServices services) : s_(std::move(services)) {}

  bool SaveBrightnessStateAndDim() override {
    bool wrote = false;
    const bool saved = Wrapped("DumpAndSetBrightness failed", [&] {
      std::optional<std::uint32_t> stored;
      if (s_.brightnessStateFileExists()) {
        stored = s_.storedBrightness();
        if (!stored) vlog::warn("[BrightnessManager] Brightness state file is unusable, saving the current brightness");
      }
      bool kept = true;
      bool keeping = false;
      // The panel is dimmed only once the state file holds the level before.
      auto keep = [&](std::int32_t level) {
        // The panel still at the dim level: an earlier save's change is in effect (a client
        // restarted mid-session), so the stored level is the user's. At any other level the
        // stored one is stale (a restore that kept its file, the user's change since). Once kept,
        // a second level (DDC/CI taking over from WMI) does not replace it.
        if (keeping) return true;
        if (stored && level == static_cast<std::int32_t>(kDimmed)) {
          vlog::info("[BrightnessManager] Keeping the stored brightness {}", *stored);
          keeping = true;
          return true;
        }
        kept = s_.writeBrightnessState(static_cast<std::uint32_t>(level));
        wrote = wrote || kept;
        return kept;
      };
      if (s_.getAndSetBrightness(keep)) return true;
      if (kept) vlog::error("[BrightnessManager] Failed to get and set brightness");
      return false;
    });
    // The panel kept its level: a file this call wrote would put back a level over the user's later own.
    if (!saved && wrote) RemoveWrittenFile("brightness", [&] { s_.removeBrightnessStateFile(); });
    return saved;
  }

  bool DimDisplayBrightness() override {
    return Wrapped("DimDisplayBrightness failed", [&] { return s_.setBrightness(1); });
  }

  bool RestoreDisplayBrightness(bool removeState) override {
    return Wrapped("RestoreDisplayBrightness failed", [&] {
      vlog::info("[BrightnessManager] Restoring brightness");
      if (!s_.brightnessStateFileExists()) return true;
      if (!s_.restoreBrightnessFromFile()) {
        vlog::error("[BrightnessManager] Failed to restore brightness from JSON");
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
    bool wrote = false;
    const bool saved = Wrapped("SaveRestoreWindowsSettingAndDisable failed", [&] {
      std::optional<bool> stored;
      bool restored = false;
      if (s_.restoreWindowsSettingStateFileExists()) {
        stored = s_.storedRestoreWindowsSetting();
        if (!stored)
          vlog::warn("Restore windows setting state file is unusable, saving the current setting");
        else
          restored = s_.restoreWindowsSettingStateRestored();
      }
      const auto previous = s_.getCurrentRestoreWindowsSetting();
      if (!previous) {
        vlog::error("Failed to get and set restore windows setting");
        return false;
      }
      // The stored setting is the user's only while an earlier save's change is in effect: the
      // setting still off, and no restore since. Otherwise the current setting is the user's.
      if (stored && !restored && !*previous) {
        vlog::info("Keeping the stored restore windows setting {}", *stored);
        if (s_.setRestoreWindowsSetting(false)) return true;
        vlog::error("Failed to get and set restore windows setting");
        return false;
      }
      // The setting changes only once the state file holds the user's value.
      if (!s_.writeRestoreWindowsSettingState(*previous)) return false;
      wrote = true;
      if (s_.setRestoreWindowsSetting(false)) return true;
      vlog::error("Failed to get and set restore windows setting");
      return false;
    });
    if (!saved && wrote)
      RemoveWrittenFile("restore windows setting", [&] { s_.removeRestoreWindowsSettingStateFile(); });
    return saved;
  }

  bool RestoreRestoreWindowsSetting(bool removeState) override {
    return Wrapped("RestoreRestoreWindowsSetting failed", [&] {
      vlog::info("Restoring restore windows setting");
      if (!s_.restoreWindowsSettingStateFileExists()) return true;
      if (!s_.restoreRestoreWindowsSettingFromFile()) {
        vlog::error("Failed to restore restore windows setting from JSON");
        return false;
      }
      if (removeState) {
        s_.removeRestoreWindowsSettingStateFile();
      } else if (!s_.markRestoreWindowsSettingStateRestored()) {
        // The next save then goes by the setting alone.
        vlog::error("Failed to mark the restore windows setting state file as restored");
      }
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
  static constexpr std::uint32_t kDimmed = 1;

  // A failed save's own file goes again, never an older one; the removal's failure is logged only.
  template <class F>
  static void RemoveWrittenFile(const char* what, F&& remove) {
    try {
      remove();
      vlog::info("Removed the {} state file of the failed save", what);
    } catch (...) {
      vlog::error("Failed to remove the {} state file of the failed save", what);
    }
  }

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
  s.restoreWindowsSettingStateRestored = [] { return RestoreWindowsSettingStateRestored(); };
  s.markRestoreWindowsSettingStateRestored = [] { return MarkRestoreWindowsSettingStateRestored(); };
  s.restoreRestoreWindowsSettingFromFile = [] { return RestoreRestoreWindowsSettingFromFile(); };
  s.removeRestoreWindowsSettingStateFile = [] { RemoveRestoreWindowsSettingStateFile(); };
  s.suppressTouchpadGestures = [] { return paneforge::SuppressTouchpadGestures(); };
  s.restoreTouchpadGestures = [](bool removeBackup) { return paneforge::RestoreTouchpadGestures(removeBackup); };
  s.savePreVirelithLayout = [] { return WindowsStateRestorer::SavePreVirelithLayout(); };
  s.restorePreVirelithLayout = [](bool minimizeAll) {
    return WindowsStateRestorer::RestorePreVirelithLayout(minimizeAll);
  };
  return s;
}

std::unique_ptr<DesktopStateComponent> MakeDesktopState(DesktopStateServices services) {
  return std::make_unique<DesktopState>(std::move(services));
}

}  // namespace paneforge
