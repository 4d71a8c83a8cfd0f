// The session's cursor size (64 px, the user's size kept in a backup value) and Windows'
// window-restore setting (switched off for a session, its old state kept in a state file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "w32/registry.h"

namespace paneforge {

// Closes its key on every path.
class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(w32::HKEY key) : key_(key) {}
  ~RegistryKey() { Reset(); }
  RegistryKey(RegistryKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  RegistryKey& operator=(RegistryKey&& o) noexcept {
    if (this != &o) Reset(), key_ = o.key_, o.key_ = nullptr;
    return *this;
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  w32::HKEY Get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  void Reset() {
    if (key_) w32::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  w32::HKEY key_ = nullptr;
};

inline constexpr std::uint32_t kSessionCursorSize = 64;

RegistryKey OpenCursorsRegistryKey();
// Sizes that divide 512 only; an empty key opens its own.
void SetCursorSize(RegistryKey key, std::uint32_t pixels);
void SetSessionCursorSize();
// The backup goes back (and is deleted once written); without one a session's 64 becomes 32 and
// any other size is the user's own and stays.
void ResetCursorSize();

std::optional<bool> GetCurrentRestoreWindowsSetting();
bool SetRestoreWindowsSetting(bool enabled);
std::u16string GetRestoreWindowsSettingStateFilePath();
// `restored` adds the member "restored": a restore that kept the file has put the setting back, so
// the session's change is no longer in effect (readers of the setting ignore it).
bool WriteRestoreWindowsSettingState(bool enabled, bool restored = false);
bool RestoreWindowsSettingStateFileExists();
// The setting the state file holds; nothing when the file is missing or unusable.
std::optional<bool> StoredRestoreWindowsSetting();
bool RestoreWindowsSettingStateRestored();
// Rewrites a usable state file with the mark; false when there is none or the write failed.
bool MarkRestoreWindowsSettingStateRestored();
bool RestoreRestoreWindowsSettingFromFile();
void RemoveRestoreWindowsSettingStateFile();

// The state file's text read: the stored setting, or why there is none.
struct RestoreWindowsSettingState {
  enum class Result { Ok, NoKey, Invalid };
  Result result = Result::Invalid;
  bool enabled = false;
  bool restored = false;  // "restored" is true
};
RestoreWindowsSettingState ReadRestoreWindowsSettingState(std::string_view text);

}  // namespace paneforge
