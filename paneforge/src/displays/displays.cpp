// Reading half of the display configuration layer.
#include "displays/displays.h"

#include <chrono>
#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/json_converters.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/errors.h"

using namespace w32;

namespace paneforge {

namespace {

std::u16string FromFixed(const WCHAR* s, std::size_t cap) {
  std::size_t n = 0;
  while (n < cap && s[n]) ++n;
  return std::u16string(s, n);
}

std::string U8(const std::u16string& s) { return WideToUtf8(s); }

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

std::optional<DISPLAYCONFIG_SOURCE_DEVICE_NAME> QuerySourceName(const LUID& adapter, UINT32 id, LONG* rc = nullptr) {
  auto s = DeviceInfoPacket<DISPLAYCONFIG_SOURCE_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, adapter, id);
  LONG r = DisplayConfigGetDeviceInfo(&s.header);
  if (rc) *rc = r;
  if (r != ERROR_SUCCESS) return std::nullopt;
  return s;
}

std::optional<DISPLAYCONFIG_TARGET_DEVICE_NAME> QueryTargetName(const LUID& adapter, UINT32 id, LONG* rc = nullptr) {
  auto t = DeviceInfoPacket<DISPLAYCONFIG_TARGET_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, adapter, id);
  LONG r = DisplayConfigGetDeviceInfo(&t.header);
  if (rc) *rc = r;
  if (r != ERROR_SUCCESS) return std::nullopt;
  return t;
}

std::string GdiNameOf(const DISPLAYCONFIG_SOURCE_DEVICE_NAME& s) {
  return U8(FromFixed(s.viewGdiDeviceName, 32));
}

bool NextAdapter(DWORD index, DISPLAY_DEVICEA& dd) {
  dd = DISPLAY_DEVICEA{};
  dd.cb = sizeof dd;
  return EnumDisplayDevicesA(nullptr, index, &dd, 0) != FALSE;
}

std::string SystemMessage(DWORD code) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

}  // namespace

std::u16string DisplayConfigInfo::FriendlyName() const { return FromFixed(target.monitorFriendlyDeviceName, 64); }
std::u16string DisplayConfigInfo::GdiName() const { return FromFixed(source.viewGdiDeviceName, 32); }
std::u16string DisplayConfigInfo::MonitorDevicePath() const { return FromFixed(target.monitorDevicePath, 128); }

bool DisplayConfigInfo::MatchesPath(const DISPLAYCONFIG_PATH_INFO& candidate) const {
  auto s = QuerySourceName(candidate.sourceInfo.adapterId, candidate.sourceInfo.id);
  if (!s) {
    vlog::error("Failed to get device info for sourceDeviceName");
    return false;
  }
  if (!SameLuid(s->header.adapterId, source.header.adapterId) || s->header.id != source.header.id ||
      FromFixed(s->viewGdiDeviceName, 32) != GdiName())
    return false;
  LONG rc = 0;
  auto t = QueryTargetName(candidate.targetInfo.adapterId, candidate.targetInfo.id, &rc);
  if (!t) {
    vlog::error("Failed to get device info for targetId: {}. Error code: {}. {}", candidate.targetInfo.id, rc,
                  FormatNativeError(static_cast<DWORD>(rc)));
    return false;
  }
  return SameLuid(t->header.adapterId, target.header.adapterId) && t->header.id == target.header.id &&
         FromFixed(t->monitorFriendlyDeviceName, 64) == FriendlyName();
}

std::optional<PathsAndModes> GetPathsAndModes(UINT32 flags) {
  PathsAndModes pm;
  for (;;) {
    UINT32 numPaths = 0, numModes = 0;
    if (GetDisplayConfigBufferSizes(flags, &numPaths, &numModes) != ERROR_SUCCESS) {
      vlog::error("Failed to get display config buffer sizes");
      return std::nullopt;
    }
    pm.paths.assign(numPaths, DISPLAYCONFIG_PATH_INFO{});
    pm.modes.assign(numModes, DISPLAYCONFIG_MODE_INFO{});
    DISPLAYCONFIG_TOPOLOGY_ID topology{};
    LONG rc = QueryDisplayConfig(flags, &numPaths, pm.paths.data(), &numModes, pm.modes.data(),
                                 (flags & QDC_DATABASE_CURRENT) ? &topology : nullptr);
    if (rc == static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER)) continue;  // the configuration changed meanwhile
    if (rc != ERROR_SUCCESS) {
      vlog::error("Failed to query display config. Error code: {}", rc);
      pm.paths.clear();
      pm.modes.clear();
      break;
    }
    pm.paths.resize(numPaths);
    pm.modes.resize(numModes);
    break;
  }
  if (!(flags & QDC_ONLY_ACTIVE_PATHS)) {
    // Mode indices of the remaining paths stay valid: the mode array is left alone.
    std::vector<DISPLAYCONFIG_PATH_INFO> kept;
    for (const auto& p : pm.paths) {
      auto r = GetDisplayConfigInfoByPath(p);
      if (r && r->second) kept.push_back(p);
    }
    pm.paths = std::move(kept);
  }
  return pm;
}

std::optional<std::pair<DisplayConfigInfo, bool>> GetDisplayConfigInfoByPath(const DISPLAYCONFIG_PATH_INFO& path) {
  auto target = QueryTargetName(path.targetInfo.adapterId, path.targetInfo.id);
  if (!target) {
    vlog::error("[GetDisplayConfigInfoByPath] Failed to get device info for gdiPath");
    return std::nullopt;
  }
  std::u16string friendly = FromFixed(target->monitorFriendlyDeviceName, 64);
  if (friendly.empty()) return std::make_pair(DisplayConfigInfo{}, false);
  auto source = QuerySourceName(path.sourceInfo.adapterId, path.sourceInfo.id);
  if (!source) {
    vlog::error("[GetDisplayConfigInfoByPath] Failed to get device info for sourceName. Friendly name: {}", U8(friendly));
    return std::nullopt;
  }
  DisplayConfigInfo info;
  info.path = path;
  info.target = *target;
  info.source = *source;
  return std::make_pair(info, true);
}

std::optional<std::vector<DisplayConfigInfo>> GetDisplayConfigInfos(UINT32 flags) {
  auto pm = GetPathsAndModes(flags);
  if (!pm) {
    vlog::error("[GetDisplayConfigInfos] GetPathsAndModes failed");
    return std::nullopt;
  }
  std::vector<DisplayConfigInfo> out;
  for (const auto& p : pm->paths) {
    auto r = GetDisplayConfigInfoByPath(p);
    if (!r) {
      vlog::warn("Failed to retrieve DisplayConfigInfo for path {}::{}.{}", p.sourceInfo.adapterId.HighPart,
                   p.sourceInfo.adapterId.LowPart, p.sourceInfo.id);
      continue;
    }
    if (!r->second) continue;
    DisplayConfigInfo info = r->first;
    UINT32 idx = SourceModeIndexOf(p);
    if (idx < pm->modes.size()) info.sourceMode = pm->modes[idx].sourceMode;
    out.push_back(info);
  }
  return out;
}

std::optional<std::vector<DisplayConfigInfo>> FindDisplayConfigInfosByFriendlyName(const std::u16string& friendlyName) {
  auto all = GetDisplayConfigInfos(kQueryAll);
  if (!all) {
    vlog::info("[FindDisplayConfigInfosByFriendlyName] Failed to get display configs for all paths");
    return std::nullopt;
  }
  std::vector<DisplayConfigInfo> out;
  for (const auto& i : *all)
    if (i.FriendlyName() == friendlyName) out.push_back(i);
  return out;
}

std::optional<DisplayConfigInfo> GetDisplayConfigInfoByDisplayDevice(const DISPLAY_DEVICEA& device,
                                                                     const std::u16string& friendlyName) {
  auto infos = FindDisplayConfigInfosByFriendlyName(friendlyName);
  if (!infos) {
    vlog::warn("[GetDisplayConfigInfoByDisplayDevice] Failed to retrieve the set of DisplayConfigInfo's for {}",
                 U8(friendlyName));
    return std::nullopt;
  }
  std::u16string gdi = Utf8CStringToWide(device.DeviceName);
  for (const auto& i : *infos)
    if (i.GdiName() == gdi && i.FriendlyName() == friendlyName) return i;
  vlog::warn("[GetDisplayConfigInfoByDisplayDevice] Failed to find DisplayConfigInfo for {}/{}", U8(friendlyName),
               device.DeviceName);
  return std::nullopt;
}

std::optional<DisplayConfigInfo> WaitForDisplayConfigInfoByDisplayDevice(const DISPLAY_DEVICEA& device,
                                                                         const std::u16string& friendlyName,
                                                                         int timeoutMs, UINT32 flags) {
  constexpr int kIntervalMs = 100;
  const std::string name = U8(friendlyName);
  const std::string gdiName = device.DeviceName;
  const std::u16string gdi = Utf8CStringToWide(device.DeviceName);
  vlog::info(
      "[WaitForDisplayConfigInfoByDisplayDevice] Waiting for display '{}' at GDI path '{}' to be fully populated "
      "(timeout={}ms, interval={}ms, flags={:#x})",
      name, gdiName, timeoutMs, kIntervalMs, flags);
  const auto start = steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
  };
  int attempt = 1;
  auto elapsed = elapsedMs();
  while (elapsed < timeoutMs) {
    auto infos = GetDisplayConfigInfos(flags);
    if (!infos) {
      vlog::warn("[WaitForDisplayConfigInfoByDisplayDevice] GetDisplayConfigInfos failed on attempt {}", attempt);
    } else {
      for (const auto& i : *infos) {
        if (i.FriendlyName() != friendlyName || i.GdiName() != gdi || i.MonitorDevicePath().empty()) continue;
        vlog::info(
            "[WaitForDisplayConfigInfoByDisplayDevice] Found fully populated display '{}' at '{}' after {} attempts "
            "({}ms). monitorDevicePath='{}'",
            name, gdiName, attempt, elapsedMs(), U8(i.MonitorDevicePath()));
        return i;
      }
      if (attempt == 1 || attempt % 10 == 0) {
        vlog::info(
            "[WaitForDisplayConfigInfoByDisplayDevice] Attempt {}: Display '{}' at '{}' not found yet. Queried "
            "displays:",
            attempt, name, gdiName);
        for (const auto& i : *infos)
          vlog::info("  - '{}' at '{}' (path populated: {})", U8(i.FriendlyName()), U8(i.GdiName()),
                       i.MonitorDevicePath().empty() ? "no" : "yes");
      }
    }
    w32::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
    ++attempt;
    elapsed = elapsedMs();
  }
  vlog::error("[WaitForDisplayConfigInfoByDisplayDevice] Timeout waiting for display '{}' at '{}' after {} attempts ({}ms)",
                name, gdiName, attempt, elapsed);
  return std::nullopt;
}

bool FindDisplayConfigInfoByGDIPath(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName,
                                    DisplayConfigInfo& found) {
  for (const auto& i : infos) {
    std::string name = U8(i.GdiName());
    vlog::debug("[FindDisplayConfigInfoByGDIPath] Checking device path {} vs config source {}", gdiName, name);
    if (name == gdiName) {
      found = i;
      return true;
    }
  }
  return false;
}

std::optional<DISPLAYCONFIG_PATH_INFO> __GetDisplayFromActivePaths(const std::string& gdiName,
                                                                   const std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  for (const auto& p : paths) {
    if (!(p.flags & DISPLAYCONFIG_PATH_ACTIVE)) continue;
    auto s = QuerySourceName(p.sourceInfo.adapterId, p.sourceInfo.id);
    if (!s) {
      vlog::error("Failed to get device info for sourceDeviceName");
      continue;
    }
    if (GdiNameOf(*s) == gdiName) return p;
  }
  vlog::error("[__GetDisplayFromActivePaths] display {} not found", gdiName);
  return std::nullopt;
}

std::optional<DISPLAYCONFIG_PATH_INFO> GetDisplayFromActivePaths(const std::string& gdiName) {
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("GetPathsAndModes failed");
    return std::nullopt;
  }
  return __GetDisplayFromActivePaths(gdiName, pm->paths);
}

bool GetDisplayModesByGdiName(const std::string& gdiName, DISPLAYCONFIG_PATH_INFO& path,
                              DISPLAYCONFIG_MODE_INFO& sourceMode, DISPLAYCONFIG_MODE_INFO& targetMode) {
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("Failed to retrieve paths and modes");
    return false;
  }
  auto p = __GetDisplayFromActivePaths(gdiName, pm->paths);
  if (!p) return false;
  UINT32 s = SourceModeIndexOf(*p), t = TargetModeIndexOf(*p);
  if (s < pm->modes.size() && t < pm->modes.size()) {
    path = *p;
    sourceMode = pm->modes[s];
    targetMode = pm->modes[t];
    return true;
  }
  vlog::error("Invalid mode index (source: {}, target: {})", s, t);
  return false;
}

std::optional<DISPLAY_DEVICEA> GetDisplayDeviceByName(const std::string& adapterDescription) {
  DISPLAY_DEVICEA dd{};
  for (DWORD i = 0; NextAdapter(i, dd); ++i) {
    if (adapterDescription == dd.DeviceString) {
      nlohmann::json j = nlohmann::json::object();
      j["Display Device"] = dd;
      vlog::info("Matched display device {}. {}", dd.DeviceName, JsonLine(j));
      return dd;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<DISPLAY_DEVICEA>> GetDisplayDeviceByDeviceID(const std::string& monitorId) {
  std::vector<DISPLAY_DEVICEA> out;
  const std::string prefix = "MONITOR\\" + monitorId + "\\";
  DISPLAY_DEVICEA dd{};
  for (DWORD i = 0; NextAdapter(i, dd); ++i) {
    DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    if (!EnumDisplayDevicesA(dd.DeviceName, 0, &mon, 0)) continue;
    if (std::string_view(mon.DeviceID).substr(0, prefix.size()) == prefix) {
      vlog::info("[GetDisplayDeviceByDeviceID] Found device. Device Name: {}", dd.DeviceName);
      out.push_back(dd);
    }
  }
  return out;
}

std::optional<MonitorSettings> GetCurrentMonitorSettings(const std::string& gdiName) {
  vlog::info("GetCurrentMonitorSettings");
  DISPLAY_DEVICEA dd{};
  for (DWORD i = 0; NextAdapter(i, dd); ++i) {
    if (gdiName != dd.DeviceName) continue;
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    if (!EnumDisplaySettingsA(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm)) continue;
    MonitorSettings s;
    s.devMode = dm;
    s.isActive = (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
    vlog::info("Display Device: {}, Device String: {}, Device ID: {}, isActive: {}, originalPosition: ({}, {})",
                 dd.DeviceName, dd.DeviceString, dd.DeviceID, s.isActive, dm.dmPosition.x, dm.dmPosition.y);
    return s;
  }
  return std::nullopt;
}

std::vector<CurrentDisplayInfo> GetCurrentDisplaysInfo() {
  vlog::info("GetCurrentDisplaysInfo");
  std::vector<CurrentDisplayInfo> out;
  DISPLAY_DEVICEA dd{};
  for (DWORD i = 0; NextAdapter(i, dd); ++i) {
    if (!(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    if (!EnumDisplaySettingsA(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm)) continue;
    CurrentDisplayInfo c;
    c.devMode = dm;
    c.displayDevice = dd;
    c.originalPosition.x = dm.dmPosition.x;
    c.originalPosition.y = dm.dmPosition.y;
    c.isPrimary = (dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
    vlog::info("Display Device: {}, Device String: {}, Device ID: {}, isPrimary: {}, originalPosition: ({}, {})",
                 dd.DeviceName, dd.DeviceString, dd.DeviceID, c.isPrimary, c.originalPosition.x, c.originalPosition.y);
    out.push_back(c);
  }
  return out;
}

float GetMonitorScalingRatio(HMONITOR monitor) {
  if (!monitor) return 1.0f;
  MONITORINFOEXA mi{};
  mi.cbSize = sizeof mi;
  DEVMODEA dm{};
  dm.dmSize = sizeof dm;
  if (!GetMonitorInfoA(monitor, &mi) || !EnumDisplaySettingsA(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) ||
      dm.dmPelsWidth == 0) {
    vlog::warn("GetMonitorScalingRatio failed: {}", SystemMessage(GetLastError()));
    return 1.0f;
  }
  return static_cast<float>(mi.rcMonitor.right - mi.rcMonitor.left) / static_cast<float>(dm.dmPelsWidth);
}

std::u16string DisplayConfigInfoToString(const DisplayConfigInfo& info) {
  std::u16string friendly = info.FriendlyName();
  std::string text = fmt::format(
      "Friendly name: {}, GDI path: {}, source adapter: [{:x}::{:x}, id={}], target datapter: [{:x}::{:x}, id={}]",
      friendly.empty() ? std::string("Unknown") : U8(friendly), U8(info.GdiName()),
      static_cast<UINT32>(info.path.sourceInfo.adapterId.HighPart), info.path.sourceInfo.adapterId.LowPart,
      info.path.sourceInfo.id, static_cast<UINT32>(info.path.targetInfo.adapterId.HighPart),
      info.path.targetInfo.adapterId.LowPart, info.path.targetInfo.id);
  return Utf8ToWide(text);
}

void to_json(nlohmann::json& j, const DisplayConfigInfo& info) {
  j = nlohmann::json::object();
  j["path"] = info.path;
  j["target"] = info.target;
  j["source"] = info.source;
  if (SourceModeIndexOf(info.path) != 0xFFFF) j["sourceMode"] = info.sourceMode;
}

nlohmann::json DisplayConfigInfosToJson(const std::vector<DisplayConfigInfo>& infos) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : infos) list.push_back(i);
  return nlohmann::json{{"displayConfigInfos", list}};
}

nlohmann::json PathsAndModesToJson(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                   const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  nlohmann::json displays = nlohmann::json::array();
  for (const auto& p : paths) {
    auto r = GetDisplayConfigInfoByPath(p);
    if (!r) {
      vlog::warn("Failed to retrieve DisplayConfigInfo for {:#x}::{:#x} id={}",
                   static_cast<UINT32>(p.sourceInfo.adapterId.HighPart), p.sourceInfo.adapterId.LowPart, p.sourceInfo.id);
      continue;
    }
    if (!r->second) continue;
    displays.push_back(DisplayEntryToJson(r->first.FriendlyName(), p, modes));
  }
  return nlohmann::json{{"displays", displays}};
}

std::string JsonLine(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<nlohmann::json> GetActivePathsAndModesJson() {
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("Failed to retrieve active paths and modes");
    return std::nullopt;
  }
  return PathsAndModesToJson(pm->paths, pm->modes);
}

}  // namespace paneforge
