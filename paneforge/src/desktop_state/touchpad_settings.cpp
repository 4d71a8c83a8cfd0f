// Windows' own three- and four-finger touchpad gesture settings, switched off for a session with
// the user's values kept in a backup file.
#include "paneforge/touchpad_settings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
#include "w32/seh.h"
#include "w32/winrt.h"

namespace paneforge {

using namespace w32;

namespace {

struct GestureSetting {
  const char16_t* id;
  const char* key;
};
constexpr std::array<GestureSetting, 4> kSettings{{
    {u"SystemSettings_Input_Touch_ThreeFingerSlideEnabled", "ThreeFingerSlideEnabled"},
    {u"SystemSettings_Input_Touch_FourFingerSlideEnabled", "FourFingerSlideEnabled"},
    {u"SystemSettings_Input_Touch_ThreeFingerTapEnabled", "ThreeFingerTapEnabled"},
    {u"SystemSettings_Input_Touch_FourFingerTapEnabled", "FourFingerTapEnabled"},
}};
constexpr const char16_t* kSuppressed = u"Nothing";
constexpr std::size_t kMaxValueUnits = 255;

struct SettingsLibrary {
  std::mutex mutex;
  HMODULE module = nullptr;
  GetSettingFn getSetting = nullptr;
};

SettingsLibrary& Library() {
  static SettingsLibrary* l = new SettingsLibrary();
  return *l;
}

// A restore or a suppression tries the library for each setting but reports a failed
// initialisation once: the first failure of the operation on this thread.
thread_local bool* tInitFailureReported = nullptr;

class OneInitFailureReport {
 public:
  OneInitFailureReport() : owner_(tInitFailureReported == nullptr) {
    if (owner_) tInitFailureReported = &reported_;
  }
  ~OneInitFailureReport() {
    if (owner_) tInitFailureReported = nullptr;
  }
  OneInitFailureReport(const OneInitFailureReport&) = delete;
  OneInitFailureReport& operator=(const OneInitFailureReport&) = delete;

 private:
  bool owner_;
  bool reported_ = false;
};

template <class... Args>
void ReportInitFailure(spdlog::format_string_t<Args...> format, Args&&... args) {
  if (tInitFailureReported) {
    if (*tInitFailureReported) return;
    *tInitFailureReported = true;
  }
  vlog::error(format, std::forward<Args>(args)...);
}

// Loaded once per process and kept; the runtime stays initialised on the thread that loaded it.
GetSettingFn LoadSettingsHandler() {
  SettingsLibrary& lib = Library();
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (lib.getSetting) return lib.getSetting;
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  if (hr < 0 && hr != RPC_E_CHANGED_MODE) {
    ReportInitFailure("[TouchpadGestures] RoInitialize failed: 0x{:08X}", static_cast<std::uint32_t>(hr));
    return nullptr;
  }
  // The system folder only: a copy planted in a folder of the search order is never loaded.
  char16_t system[260] = {};
  UINT n = GetSystemDirectoryW(system, 260);
  std::u16string path = JoinPath(std::u16string(system, n < 260 ? n : 0), u"SettingsHandlers_nt.dll");
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    ReportInitFailure("[TouchpadGestures] Cannot load SettingsHandlers_nt.dll (error {})", GetLastError());
    return nullptr;
  }
  auto entry = reinterpret_cast<GetSettingFn>(GetProcAddress(module, "GetSetting"));
  if (!entry) {
    ReportInitFailure("[TouchpadGestures] GetSetting export not found in SettingsHandlers_nt.dll");
    FreeLibrary(module);
    return nullptr;
  }
  lib.module = module;
  lib.getSetting = entry;
  vlog::info("[TouchpadGestures] COM initialized, GetSetting at {:p}", reinterpret_cast<const void*>(entry));
  return entry;
}

class HString {
 public:
  HString() = default;
  ~HString() { WindowsDeleteString(h_); }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  bool Create(std::u16string_view text) {
    return WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_) >= 0;
  }
  HSTRING Get() const { return h_; }
  HSTRING* Out() { return &h_; }

 private:
  HSTRING h_ = nullptr;
};

// What every read and write of a setting starts with: the library and the two strings.
struct SettingCall {
  GetSettingFn getSetting = nullptr;
  HString id;
  HString name;
  bool Open(const std::u16string& identifier) {
    getSetting = LoadSettingsHandler();
    return getSetting && id.Create(identifier) && name.Create(u"Value");
  }
};

}  // namespace

std::u16string GetTouchpadBackupPath() { return JoinPath(GetDataFolder(), u"touchpadGestureSettings.json"); }

bool GetSettingValue(const std::u16string& id, std::u16string& out) {
  SettingCall call;
  if (!call.Open(id)) return false;
  bool ok = false;
  DWORD code = TrySeh([&] {
    ComPtr<ISettingItem> setting;
    if (call.getSetting(call.id.Get(), setting.GetAddressOf(), 0) < 0 || !setting) return;
    ComPtr<IInspectable> value;
    if (setting->GetValue(call.name.Get(), value.GetAddressOf()) < 0 || !value) return;
    ComPtr<IPropertyValue> property;
    if (value.As(&property) < 0 || !property) return;
    int type = 0;
    if (property->get_Type(&type) < 0 || type != PropertyType_String) return;
    HString text;
    if (property->GetString(text.Out()) < 0) return;
    UINT32 length = 0;
    LPCWSTR raw = WindowsGetStringRawBuffer(text.Get(), &length);
    out.assign(raw ? raw : u"", raw ? std::min<std::size_t>(length, kMaxValueUnits) : 0);
    ok = !out.empty();
  });
  if (code != 0) {
    vlog::error("[TouchpadGestures] Exception in GetSettingValue for {}: 0x{:08X}", WideToUtf8(id), code);
    return false;
  }
  return ok;
}

bool SetSettingValue(const std::u16string& id, const std::u16string& value) {
  SettingCall call;
  if (!call.Open(id)) return false;
  bool written = false;
  bool reached = false;
  DWORD code = TrySeh([&] {
    ComPtr<ISettingItem> setting;
    if (call.getSetting(call.id.Get(), setting.GetAddressOf(), 0) < 0 || !setting) return;
    HString className;
    if (!className.Create(u"Windows.Foundation.PropertyValue")) return;
    ComPtr<IPropertyValueStatics> statics;
    if (RoGetActivationFactory(className.Get(), iid_of<IPropertyValueStatics>(),
                               reinterpret_cast<void**>(statics.GetAddressOf())) < 0 ||
        !statics)
      return;
    HString text;
    if (!text.Create(value)) return;
    ComPtr<IInspectable> boxed;
    if (statics->CreateString(text.Get(), boxed.GetAddressOf()) < 0 || !boxed) return;
    reached = true;
    written = setting->SetValue(call.name.Get(), boxed.Get()) >= 0;
  });
  if (code != 0) {
    vlog::error("[TouchpadGestures] Exception in SetSettingValue for {}: 0x{:08X}", WideToUtf8(id), code);
    return false;
  }
  if (reached && !written) vlog::error("[TouchpadGestures] SetValue failed for {}", WideToUtf8(id));
  return written;
}

namespace {

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The backup file parsed; text that does not parse, or is no JSON object, is reported through
// `problem` and gives nothing.
std::optional<nlohmann::json> ParseBackup(const std::string& text, std::string& problem) {
  try {
    nlohmann::json backup = nlohmann::json::parse(text);
    if (!backup.is_object()) {
      problem = "not a JSON object";
      return std::nullopt;
    }
    return backup;
  } catch (const std::exception& e) {
    problem = e.what();
    return std::nullopt;
  }
}

// A value this call saved, with what became of its setting.
struct Saved {
  const GestureSetting* setting;
  std::u16string before;
  bool changed = false;
};

}  // namespace

bool SuppressTouchpadGestures() {
  const OneInitFailureReport initReport;
  vlog::info("[TouchpadGestures] Suppressing touchpad gestures");
  const std::u16string path = GetTouchpadBackupPath();
  const std::string shownPath = HashForLog(WideToUtf8(path));
  // A backed-up value is the user's while the suppression that saved it is still in effect (the
  // setting still "Nothing", or unreadable); a setting that holds another value now was restored or
  // changed since, and its current value is the user's. A key the backup does not hold (not
  // readable at the first suppression, or restored since) gets the current value too.
  std::optional<std::string> olderText;
  std::optional<nlohmann::json> stored;
  if (FileExists(path)) {
    std::string problem = "cannot be opened";
    olderText = TryReadTextFile(path);
    if (olderText) stored = ParseBackup(*olderText, problem);
    if (stored)
      vlog::info("[TouchpadGestures] Backup already exists at {}, preserving original values", shownPath);
    else
      vlog::warn("[TouchpadGestures] Backup at {} is unusable ({}), saving the current values", shownPath, problem);
  }
  nlohmann::json backup = nlohmann::json::object();
  std::vector<Saved> added;
  for (const auto& s : kSettings) {
    std::u16string value;
    const bool readable = GetSettingValue(s.id, value);
    const bool held = stored && stored->contains(s.key) && (*stored)[s.key].is_string();
    if (held && (!readable || value == kSuppressed)) {
      backup[s.key] = (*stored)[s.key];
      continue;
    }
    if (readable && value == kSuppressed) {
      // Nothing to change, so nothing a restore should put back.
      vlog::info("[TouchpadGestures] {} is already \"Nothing\", not backed up", s.key);
    } else if (readable) {
      std::string utf8 = WideToUtf8(value);
      backup[s.key] = utf8;
      added.push_back({&s, value});
      vlog::info("[TouchpadGestures] Saved {}: \"{}\"", s.key, utf8);
    } else {
      vlog::warn("[TouchpadGestures] Could not read {}, skipping backup", s.key);
    }
  }
  if (!added.empty()) {
    const std::string text = backup.dump(4);
    // No setting changes before its value is safely on disk.
    if (!WriteTextFile(path, text)) {
      vlog::error("[TouchpadGestures] Failed to write backup file: {}", shownPath);
      return false;
    }
    vlog::info("[TouchpadGestures] Backup saved to {} ({} bytes)", shownPath, text.size());
  }
  int count = 0;
  for (const auto& s : kSettings) {
    auto saved = std::find_if(added.begin(), added.end(), [&](const Saved& a) { return a.setting == &s; });
    if (!SetSettingValue(s.id, kSuppressed)) {
      vlog::error("[TouchpadGestures] Failed to suppress {}", s.key);
      continue;
    }
    // The set call's answer alone does not show the change: a setting that reads back as it was
    // is unchanged.
    std::u16string readBack;
    const bool readable = GetSettingValue(s.id, readBack);
    if (saved != added.end()) saved->changed = !readable || readBack != saved->before;
    if (!readable) {
      ++count;
      vlog::info("[TouchpadGestures] Suppressed {} (readback failed)", s.key);
    } else if (readBack == kSuppressed) {
      ++count;
      vlog::info("[TouchpadGestures] Suppressed {} (verified)", s.key);
    } else {
      vlog::error("[TouchpadGestures] Failed to suppress {}: readback is \"{}\" (expected \"Nothing\")", s.key,
                    WideToUtf8(readBack));
    }
  }
  vlog::info("[TouchpadGestures] Suppression complete: {}/{} succeeded", count, kSettings.size());

  // A value this call saved for a setting it did not change would later be put back over what the
  // user sets meanwhile: it leaves the backup again. What this call leaves of its own values is
  // exactly what it changed; with none, the file is as before the call (none, or the older one).
  const bool anyUnchanged = std::any_of(added.begin(), added.end(), [](const Saved& a) { return !a.changed; });
  if (!anyUnchanged) return count == static_cast<int>(kSettings.size());
  auto fitBackup = [&](bool keepChanged) {
    nlohmann::json kept = backup;
    bool own = false;
    for (const auto& a : added) {
      if (keepChanged && a.changed)
        own = true;
      else
        kept.erase(std::string(a.setting->key));
    }
    if (own) {
      if (!WriteTextFile(path, kept.dump(4))) {
        vlog::error("[TouchpadGestures] Failed to write backup file: {}", shownPath);
        return false;
      }
      vlog::info("[TouchpadGestures] Backup keeps the {} value(s) of suppressed or earlier saved settings",
                   kept.size());
    } else if (olderText) {
      if (!WriteTextFile(path, *olderText)) {
        vlog::error("[TouchpadGestures] Failed to write backup file: {}", shownPath);
        return false;
      }
      vlog::info("[TouchpadGestures] Backup is back as it was before the suppression");
    } else {
      if (!DeleteFileW(path.c_str())) {
        vlog::error("[TouchpadGestures] Failed to delete backup file: {} (error {})", shownPath, GetLastError());
        return false;
      }
      vlog::info("[TouchpadGestures] Deleted the backup of the failed suppression");
    }
    return true;
  };
  if (fitBackup(true)) return count == static_cast<int>(kSettings.size());
  // The backup cannot shrink to what changed: the changes go back instead, so that it need not
  // hold them either. A change that cannot be undone keeps its value, and the file stays.
  bool undone = true;
  bool putBack = false;
  for (auto& a : added) {
    if (!a.changed) continue;
    if (SetSettingValue(a.setting->id, a.before)) {
      a.changed = false;
      putBack = true;
      vlog::info("[TouchpadGestures] Put {} back to \"{}\"", a.setting->key, WideToUtf8(a.before));
    } else {
      undone = false;
      vlog::error("[TouchpadGestures] Failed to put {} back", a.setting->key);
    }
  }
  if (undone && putBack) fitBackup(false);
  return false;
}

bool RestoreTouchpadGestures(bool removeBackup) {
  const OneInitFailureReport initReport;
  vlog::info("[TouchpadGestures] Restoring touchpad gestures");
  const std::u16string path = GetTouchpadBackupPath();
  const std::string shownPath = HashForLog(WideToUtf8(path));
  vlog::info("[TouchpadGestures] Checking backup at: {}", shownPath);
  if (!FileExists(path)) {
    vlog::info("[TouchpadGestures] No backup file found at {}, nothing to restore", shownPath);
    return true;
  }
  const std::optional<std::string> text = TryReadTextFile(path);
  if (!text) {
    vlog::error("[TouchpadGestures] Failed to open backup file: {}", shownPath);
    return false;
  }
  nlohmann::json backup;
  try {
    backup = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    vlog::error("[TouchpadGestures] Failed to parse backup JSON: {}", e.what());
    return false;
  }
  int count = 0;
  nlohmann::json failed = nlohmann::json::object();
  for (const auto& s : kSettings) {
    if (!backup.is_object() || !backup.contains(s.key)) {
      vlog::warn("[TouchpadGestures] Backup missing key: {}", s.key);
      continue;
    }
    // A member that is not a string raises the JSON type error to the caller.
    const std::string value = backup[s.key].get<std::string>();
    if (SetSettingValue(s.id, Utf8ToWide(value))) {
      ++count;
      vlog::info("[TouchpadGestures] Restored {}: \"{}\"", s.key, value);
    } else {
      failed[s.key] = value;
      vlog::error("[TouchpadGestures] Failed to restore {}: \"{}\"", s.key, value);
    }
  }
  vlog::info("[TouchpadGestures] Restore complete: {}/{} succeeded", count, kSettings.size());
  // A restore that restored nothing keeps the backup as it is.
  if (removeBackup && count > 0) {
    // What is left to restore is exactly what failed; the user's values restored already must not
    // hold a later suppression back from saving the values the user sets meanwhile.
    if (failed.empty()) {
      if (DeleteFileW(path.c_str())) vlog::info("[TouchpadGestures] Deleted backup file");
    } else if (WriteTextFile(path, failed.dump(4))) {
      vlog::info("[TouchpadGestures] Backup keeps the {} value(s) not restored", failed.size());
    } else {
      vlog::error("[TouchpadGestures] Failed to write backup file: {}", shownPath);
    }
  }
  return count > 0;
}

}  // namespace paneforge
