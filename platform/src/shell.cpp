#include "w32/shell.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <cstring>
#include <exception>
#include <functional>

#include "internal/shell_internal.h"
#include "w32/com.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/registry.h"
#include "w32/sim/com.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {

namespace shellsim {

Journal& J() {
  static Journal j;
  return j;
}

HRESULT TakeFailure(const std::string& call) {
  std::lock_guard lk(J().m);
  auto it = J().failures.find(call);
  if (it == J().failures.end() || it->second.second == 0) return S_OK;
  if (it->second.second > 0) --it->second.second;
  return it->second.first;
}

// One document per sim root (tests switch roots within a process).
sim::SharedJson& Doc() {
  static std::mutex m;
  static auto& docs = *new std::map<std::filesystem::path, std::unique_ptr<sim::SharedJson>>;
  std::lock_guard lk(m);
  auto& d = docs[sim::Root()];
  if (!d) d = std::make_unique<sim::SharedJson>("shell.json");
  return *d;
}

nlohmann::json ReadState() { return Doc().Read(); }
void UpdateState(const std::function<void(nlohmann::json&)>& fn) { Doc().Update(fn); }

}  // namespace shellsim

namespace {

using shellsim::Doc;
using shellsim::J;

// A settings value the machine cannot store (no room for shell.json, the process's writes cut)
// fails as the registry under it does (ERROR_BADDB), and the old value stays.
bool Store(const std::function<void(nlohmann::json&)>& fn) {
  try {
    Doc().Update(fn);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

BOOL Failed(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The user's profile keeps the arranging setting as the snap switch of Control Panel\Desktop.
LSTATUS WriteArrangingProfile(bool on) {
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr);
  if (r != ERROR_SUCCESS) return r;
  const char16_t value[] = {on ? u'1' : u'0', u'\0'};
  r = RegSetValueExW(key, u"WindowArrangementActive", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  return r;
}

BOOL Spi(UINT action, UINT uiParam, PVOID pvParam, UINT winIni) {
  {
    std::lock_guard lk(J().m);
    J().spi.push_back({action, uiParam, reinterpret_cast<std::uintptr_t>(pvParam), winIni});
  }
  switch (action) {
    case SPI_SETDRAGFULLWINDOWS:
      if (!Store([&](nlohmann::json& j) { j["dragFullWindows"] = uiParam != 0; })) return Failed(ERROR_BADDB);
      return TRUE;
    case SPI_SETWINARRANGING: {
      const bool on = pvParam != nullptr;
      nlohmann::json old;
      if (!Store([&](nlohmann::json& j) {
            if (j.contains("winArranging")) old = j["winArranging"];
            j["winArranging"] = on;
          }))
        return Failed(ERROR_BADDB);
      if (winIni & SPIF_UPDATEINIFILE) {
        // A profile that cannot take the value fails the call: the running setting goes back.
        if (LSTATUS r = WriteArrangingProfile(on); r != ERROR_SUCCESS) {
          Store([&](nlohmann::json& j) {
            if (old.is_null())
              j.erase("winArranging");
            else
              j["winArranging"] = old;
          });
          return Failed(static_cast<DWORD>(r));
        }
      }
      return TRUE;
    }
    case SPI_SETCURSORS:
    case SPI_SETNONCLIENTMETRICS:
      return TRUE;
    case SPI_GETWINARRANGING: {
      if (!pvParam) break;
      auto j = Doc().Read();
      *static_cast<BOOL*>(pvParam) = j.value("winArranging", true) ? TRUE : FALSE;
      return TRUE;
    }
    default:
      break;
  }
  return Failed(ERROR_INVALID_PARAMETER);
}

// Device paths of the active displays, in path order.
std::vector<std::u16string> MonitorPaths() {
  std::vector<std::u16string> out;
  UINT32 np = 0, nm = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &np, &nm) != ERROR_SUCCESS) return out;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(np);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(nm);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &np, paths.data(), &nm, modes.data(), nullptr) != ERROR_SUCCESS)
    return out;
  paths.resize(np);
  for (const auto& p : paths) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME t{};
    t.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    t.header.size = sizeof t;
    t.header.adapterId = p.targetInfo.adapterId;
    t.header.id = p.targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&t.header) != ERROR_SUCCESS) continue;
    std::u16string path(t.monitorDevicePath);
    if (!path.empty()) out.push_back(path);
  }
  return out;
}

LPWSTR TaskMemCopy(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return p;
}

class DesktopWallpaper final : public sim::ComObject<IDesktopWallpaper> {
 public:
  HRESULT SetWallpaper(LPCWSTR monitorID, LPCWSTR wallpaper) override {
    if (HRESULT hr = shellsim::TakeFailure("SetWallpaper"); FAILED(hr)) return hr;
    if (!wallpaper) return E_INVALIDARG;
    std::vector<std::u16string> targets;
    if (monitorID) {
      auto all = MonitorPaths();
      if (std::find(all.begin(), all.end(), std::u16string(monitorID)) == all.end())
        return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
      targets.push_back(monitorID);
    } else {
      targets = MonitorPaths();
    }
    std::string file = ToUtf8(wallpaper);
    if (!Store([&](nlohmann::json& j) {
          for (const auto& t : targets) j["wallpapers"][ToUtf8(t)] = file;
        }))
      return HRESULT_FROM_WIN32(ERROR_BADDB);
    return S_OK;
  }
  HRESULT GetWallpaper(LPCWSTR monitorID, LPWSTR* wallpaper) override {
    if (!wallpaper) return E_POINTER;
    *wallpaper = nullptr;
    auto j = Doc().Read();
    std::string file;
    if (monitorID) {
      auto key = ToUtf8(monitorID);
      if (j.contains("wallpapers") && j["wallpapers"].contains(key)) file = j["wallpapers"][key].get<std::string>();
    }
    *wallpaper = TaskMemCopy(ToUtf16(file));
    return *wallpaper ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetMonitorDevicePathAt(UINT index, LPWSTR* monitorID) override {
    if (!monitorID) return E_POINTER;
    *monitorID = nullptr;
    auto all = MonitorPaths();
    if (index >= all.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    *monitorID = TaskMemCopy(all[index]);
    return *monitorID ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetMonitorDevicePathCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(MonitorPaths().size());
    return S_OK;
  }
  HRESULT SetPosition(DESKTOP_WALLPAPER_POSITION position) override {
    if (HRESULT hr = shellsim::TakeFailure("SetPosition"); FAILED(hr)) return hr;
    if (position < DWPOS_CENTER || position > DWPOS_SPAN) return E_INVALIDARG;
    if (!Store([&](nlohmann::json& j) { j["position"] = static_cast<int>(position); }))
      return HRESULT_FROM_WIN32(ERROR_BADDB);
    return S_OK;
  }
  HRESULT GetPosition(DESKTOP_WALLPAPER_POSITION* position) override {
    if (!position) return E_POINTER;
    *position = static_cast<DESKTOP_WALLPAPER_POSITION>(Doc().Read().value("position", static_cast<int>(DWPOS_FILL)));
    return S_OK;
  }
};

const bool g_registered = [] {
  sim::RegisterSystemComClass(CLSID_DesktopWallpaper, [](REFIID riid, void** ppv) -> HRESULT {
    if (HRESULT hr = shellsim::TakeFailure("CoCreateInstance"); FAILED(hr)) return hr;
    return sim::MakeAndQuery<DesktopWallpaper>(riid, ppv);
  });
  return true;
}();

}  // namespace

BOOL SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  (void)g_registered;
  return Spi(uiAction, uiParam, pvParam, fWinIni);
}
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  return Spi(uiAction, uiParam, pvParam, fWinIni);
}

BOOL SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd != HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard lk(J().m);
  J().broadcasts.push_back({Msg, wParam, lParam});
  return TRUE;
}

}  // namespace w32
