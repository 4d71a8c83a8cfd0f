#include "desktop_state/cursor_and_restore_setting.h"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/files.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/shell.h"

namespace paneforge {

namespace {

using namespace w32;

constexpr char16_t kCursorsKey[] = u"Control Panel\\Cursors";
constexpr char16_t kCursorSize[] = u"CursorBaseSize";
constexpr char16_t kCursorBackup[] = u"CursorBaseSizeBackup";
constexpr char kDesktopKey[] = "Control Panel\\Desktop";
constexpr char kRestoreValue[] = "RestorePreviousStateRecalcBehavior";
constexpr std::uint32_t kDefaultCursorSize = 32;
constexpr char kSettingKey[] = "restoreWindowsSetting";
constexpr char kRestoredKey[] = "restored";

LSTATUS ReadDword(HKEY key, const char16_t* name, DWORD& out) {
  DWORD type = 0;
  DWORD size = sizeof out;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&out), &size);
  if (rc == ERROR_SUCCESS && type != REG_DWORD) return ERROR_INVALID_DATA;
  return rc;
}

LSTATUS WriteDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// The write behind both SetCursorSize and the reset; the caller has checked the size.
bool WriteCursorSize(HKEY key, std::uint32_t pixels) {
  if (LSTATUS rc = WriteDword(key, kCursorSize, pixels); rc != ERROR_SUCCESS) {
    vlog::error("Failed to set cursor size in registry, error code: {}", rc);
    return false;
  }
  vlog::info("Cursor size set to {} px", pixels);
  SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
  return true;
}

}  // namespace

RegistryKey OpenCursorsRegistryKey() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kCursorsKey, 0,
                             KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    vlog::error("Failed to open registry key for cursor size, error code: {}", rc);
    return {};
  }
  return RegistryKey(key);
}

void SetCursorSize(RegistryKey key, std::uint32_t pixels) {
  if (pixels == 0 || 512 % pixels != 0) {
    vlog::error("Can not set cursor size to {}", pixels);
    return;
  }
  if (!key) key = OpenCursorsRegistryKey();
  if (!key) return;
  WriteCursorSize(key.Get(), pixels);
}

void SetSessionCursorSize() {
  vlog::info("Setting cursor size to {} px", kSessionCursorSize);
  RegistryKey key = OpenCursorsRegistryKey();
  if (!key) return;
  DWORD current = 0;
  LSTATUS rc = ReadDword(key.Get(), kCursorSize, current);
  if (rc != ERROR_SUCCESS || current == 0) {
    vlog::error("Failed to read the current cursor size from the registry. Error Code {}", rc);
  } else {
    DWORD existing = 0;
    // A backup left by an earlier session is the user's size; never overwrite it.
    if (ReadDword(key.Get(), kCursorBackup, existing) != ERROR_SUCCESS) {
      if (LSTATUS w = WriteDword(key.Get(), kCursorBackup, current); w != ERROR_SUCCESS) {
        // Without its backup the user's size would be lost: it stays as it is.
        vlog::error("Failed to backup the old cursor size in the registry. Error Code {}", w);
        return;
      }
    }
  }
  SetCursorSize(std::move(key), kSessionCursorSize);
}

void ResetCursorSize() {
  vlog::info("Resetting cursor size");
  RegistryKey key = OpenCursorsRegistryKey();
  if (!key) return;
  DWORD backup = 0;
  LSTATUS rc = ReadDword(key.Get(), kCursorBackup, backup);
  if (rc != ERROR_SUCCESS) {
    vlog::error("Failed to read the old cursor size from the registry, error code: {}", rc);
    // No backup: the size is the user's own unless it is still the session's.
    DWORD current = 0;
    if (ReadDword(key.Get(), kCursorSize, current) == ERROR_SUCCESS && current == kSessionCursorSize)
      WriteCursorSize(key.Get(), kDefaultCursorSize);
    return;
  }
  if (backup < 1 || backup > 512) {
    vlog::error("Can not set cursor size to {}", backup);
    return;
  }
  // The backup goes only once the user's size is back.
  if (WriteCursorSize(key.Get(), backup)) RegDeleteValueW(key.Get(), kCursorBackup);
}

std::optional<bool> GetCurrentRestoreWindowsSetting() {
  HKEY raw = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) {
    vlog::error("GetCurrentRestoreWindowsSetting: Failed to open registry key.");
    return std::nullopt;
  }
  RegistryKey key(raw);
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS rc = RegQueryValueExA(key.Get(), kRestoreValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    vlog::error("GetCurrentRestoreWindowsSetting: Failed to read registry value.");
    return std::nullopt;
  }
  return value == 0;
}

bool SetRestoreWindowsSetting(bool enabled) {
  HKEY raw = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_SET_VALUE, &raw) != ERROR_SUCCESS) {
    vlog::error("SetRestoreWindowsSetting: Failed to open registry key.");
    return false;
  }
  RegistryKey key(raw);
  DWORD value = enabled ? 0 : 1;
  if (RegSetValueExA(key.Get(), kRestoreValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
      ERROR_SUCCESS) {
    vlog::error("SetRestoreWindowsSetting: Failed to set registry value.");
    return false;
  }
  key.Reset();
  SystemParametersInfoA(SPI_SETNONCLIENTMETRICS, 0, nullptr, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
  return true;
}

std::u16string GetRestoreWindowsSettingStateFilePath() {
  return JoinPath(GetDataFolder(), u"restoreWindowsSettingState.json");
}

bool WriteRestoreWindowsSettingState(bool enabled, bool restored) {
  try {
    nlohmann::json j;
    j[kSettingKey] = enabled;
    if (restored) j[kRestoredKey] = true;
    if (WriteTextFile(GetRestoreWindowsSettingStateFilePath(), j.dump(4))) return true;
  } catch (const std::exception&) {
  }
  vlog::error("Failed to write restore windows setting data to file");
  return false;
}

bool RestoreWindowsSettingStateFileExists() {
  return GetFileAttributesW(GetRestoreWindowsSettingStateFilePath().c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

std::optional<bool> StoredRestoreWindowsSetting() {
  const RestoreWindowsSettingState state =
      ReadRestoreWindowsSettingState(ReadTextFile(GetRestoreWindowsSettingStateFilePath()));
  if (state.result != RestoreWindowsSettingState::Result::Ok) return std::nullopt;
  return state.enabled;
}

bool RestoreWindowsSettingStateRestored() {
  const RestoreWindowsSettingState state =
      ReadRestoreWindowsSettingState(ReadTextFile(GetRestoreWindowsSettingStateFilePath()));
  return state.result == RestoreWindowsSettingState::Result::Ok && state.restored;
}

bool MarkRestoreWindowsSettingStateRestored() {
  const RestoreWindowsSettingState state =
      ReadRestoreWindowsSettingState(ReadTextFile(GetRestoreWindowsSettingStateFilePath()));
  if (state.result != RestoreWindowsSettingState::Result::Ok) return false;
  return state.restored || WriteRestoreWindowsSettingState(state.enabled, true);
}

bool RestoreRestoreWindowsSettingFromFile() {
  const std::optional<std::string> text = TryReadTextFile(GetRestoreWindowsSettingStateFilePath());
  if (!text) {
    vlog::error("Failed to open restore windows setting data file");
    return false;
  }
  const RestoreWindowsSettingState state = ReadRestoreWindowsSettingState(*text);
  switch (state.result) {
    case RestoreWindowsSettingState::Result::NoKey:
      vlog::error("Restore windows setting data does not contain restoreWindowsSetting key");
      return false;
    case RestoreWindowsSettingState::Result::Invalid:
      vlog::error("Failed to set restore windows setting from JSON");
      return false;
    case RestoreWindowsSettingState::Result::Ok:
      break;
  }
  return SetRestoreWindowsSetting(state.enabled);
}

RestoreWindowsSettingState ReadRestoreWindowsSettingState(std::string_view text) {
  RestoreWindowsSettingState state;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return state;
  if (!j.is_object() || !j.contains(kSettingKey)) {
    state.result = RestoreWindowsSettingState::Result::NoKey;
    return state;
  }
  const auto& v = j[kSettingKey];
  if (!v.is_boolean()) return state;
  state.result = RestoreWindowsSettingState::Result::Ok;
  state.enabled = v.get<bool>();
  const auto restored = j.find(kRestoredKey);
  state.restored = restored != j.end() && restored->is_boolean() && restored->get<bool>();
  return state;
}

void RemoveRestoreWindowsSettingStateFile() {
  DeleteFileW(GetRestoreWindowsSettingStateFilePath().c_str());
}

}  // namespace paneforge
