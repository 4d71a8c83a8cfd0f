#include "displays/topology.h"

#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/text.h"
#include "w32/errors.h"

using namespace w32;

namespace paneforge {

namespace {

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }
std::string U8(const std::u16string& s) { return WideToUtf8(s); }

bool IsVirtualDisplay(const DisplayConfigInfo& i) { return i.FriendlyName() == kVirtualDisplayFriendlyName; }

int StepIndex(std::int32_t percent) {
  for (std::size_t i = 0; i < kScaleSteps.size(); ++i)
    if (kScaleSteps[i] == percent) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool IsVidorDisplayConfig(const DisplayConfigInfo& info) {
  std::u16string path = info.MonitorDevicePath();
  for (auto id : kVidorIdentities)
    if (path.find(id) != std::u16string::npos) return true;
  return false;
}

bool IsVirtualDisplayByGdiName(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName) {
  DisplayConfigInfo found;
  if (!FindDisplayConfigInfoByGDIPath(infos, gdiName, found)) {
    vlog::info("Couldn't find display config info by GDI path for {}", gdiName);
    return false;
  }
  vlog::info("Found display config info by GDI path for {}", gdiName);
  vlog::info("will compare {} to virelith name {}", U8(found.FriendlyName()), "IDD HDR");
  return IsVirtualDisplay(found);
}

bool IsRealDisplayInConfigs(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName) {
  DisplayConfigInfo found;
  if (!FindDisplayConfigInfoByGDIPath(infos, gdiName, found)) return false;
  return !IsVirtualDisplay(found) && !IsVidorDisplayConfig(found);
}

bool SetupCloneExternalMonitorTopology() {
  vlog::info("[SetupCloneExternalMonitorTopology] Starting clone topology setup for demo mode");
  auto infos = GetDisplayConfigInfos(kQueryActive);
  if (!infos) {
    vlog::error("[SetupCloneExternalMonitorTopology] Failed to get active display config infos");
    return false;
  }
  const DisplayConfigInfo* primary = nullptr;
  const DisplayConfigInfo* external = nullptr;
  for (const auto& i : *infos) {
    if (IsVirtualDisplay(i) || IsVidorDisplayConfig(i)) continue;
    bool atOrigin = i.sourceMode.position.x == 0 && i.sourceMode.position.y == 0;
    if (atOrigin)
      primary = &i;
    else if (!external)
      external = &i;
  }
  if (!primary) {
    vlog::error("[SetupCloneExternalMonitorTopology] Could not find primary display");
    return false;
  }
  if (!external) {
    vlog::info("[SetupCloneExternalMonitorTopology] No external display found, nothing to clone");
    return true;
  }
  vlog::info("[SetupCloneExternalMonitorTopology] Primary: {}, External: {}", U8(primary->FriendlyName()),
               U8(external->FriendlyName()));
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("[SetupCloneExternalMonitorTopology] Failed to get active paths and modes");
    return false;
  }
  auto indexOf = [&](const DisplayConfigInfo& rec) {
    int found = -1;
    for (std::size_t i = 0; i < pm->paths.size(); ++i)
      if (SameLuid(pm->paths[i].sourceInfo.adapterId, rec.path.sourceInfo.adapterId) &&
          pm->paths[i].sourceInfo.id == rec.path.sourceInfo.id)
        found = static_cast<int>(i);
    return found;
  };
  int pi = indexOf(*primary), ei = indexOf(*external);
  if (pi < 0 || ei < 0) {
    vlog::error("[SetupCloneExternalMonitorTopology] Could not locate primary ({}) or external ({}) path index", pi, ei);
    return false;
  }
  for (std::size_t i = 0; i < pm->paths.size(); ++i) {
    pm->paths[i].sourceInfo.modeInfoIdx = 0xFFFF0000u | (static_cast<UINT32>(i) & 0xFFFFu);
    pm->paths[i].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  }
  auto& ext = pm->paths[ei];
  const auto& pri = pm->paths[pi];
  ext.sourceInfo.adapterId = pri.sourceInfo.adapterId;
  ext.sourceInfo.id = pri.sourceInfo.id;
  ext.sourceInfo.cloneGroupId = pri.sourceInfo.cloneGroupId;
  for (std::size_t i = 0; i < pm->paths.size(); ++i)
    vlog::info("[SetupCloneExternalMonitorTopology] path[{}] srcId={} srcModeIdx={} cloneGroupId={}", i,
                 pm->paths[i].sourceInfo.id, SourceModeIndexOf(pm->paths[i]), CloneGroupOf(pm->paths[i]));
  vlog::info("[SetupCloneExternalMonitorTopology] Applying topology-only clone config ({} paths, 0 modes)", pm->paths.size());
  LONG rc = SetDisplayConfig(static_cast<UINT32>(pm->paths.size()), pm->paths.data(), 0, nullptr,
                             SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[SetupCloneExternalMonitorTopology] SetDisplayConfig failed: {} ({})", rc, DisplayConfigErrorText(rc));
    return false;
  }
  vlog::info("[SetupCloneExternalMonitorTopology] Clone topology applied successfully");
  return true;
}

std::optional<std::vector<DISPLAY_DEVICEA>> GetVidorDisplayDevices() {
  std::vector<DISPLAY_DEVICEA> out;
  for (auto id : kVidorIdentitiesUtf8)
    if (auto found = GetDisplayDeviceByDeviceID(std::string(id))) out.insert(out.end(), found->begin(), found->end());
  if (out.empty()) return std::nullopt;
  return out;
}

bool CheckVIdorMonitor(bool in3D) {
  const char* mode = in3D ? "3D" : "2D";
  auto devices = GetVidorDisplayDevices();
  if (!devices) {
    vlog::info("[CheckVIdorMonitor] VIdor {} monitor is not activated", mode);
    return false;
  }
  if (devices->size() > 1) vlog::warn("[CheckVIdorMonitor] Found multiple VIdor monitors: {}", devices->size());
  const DWORD wantWidth = in3D ? 3840 : 1920;
  for (const auto& d : *devices) {
    auto s = GetCurrentMonitorSettings(d.DeviceName);
    if (!s) continue;
    vlog::info("[CheckVIdorMonitor] Was {} display activated? Resolution: {}x{}, Is active: {}", mode, s->devMode.dmPelsWidth,
                 s->devMode.dmPelsHeight, s->isActive);
    if (s->isActive && s->devMode.dmPelsWidth == wantWidth && s->devMode.dmPelsHeight == 1080) return true;
  }
  return false;
}

bool ToggleVidorMonitorFreq() {
  vlog::info("[ToggleVidorMonitorFreq] Starting");
  if (CheckVIdorMonitor(true)) {
    vlog::info("[ToggleVidorMonitorFreq] Vidor monitor in 3D, skipping toggle frequency");
    return false;
  }
  if (!CheckVIdorMonitor(false)) {
    vlog::info("[ToggleVidorMonitorFreq] Could not find Vidor monitor in 2D");
    return false;
  }
  auto devices = GetVidorDisplayDevices();
  if (!devices) {
    vlog::error("[ToggleVidorMonitorFreq] Failed to retrieve VIdor monitor");
    return false;
  }
  bool ok = true;
  for (const auto& d : *devices) {
    vlog::info("[ToggleVidorMonitorFreq] Found VIdor monitor: {}", d.DeviceName);
    auto s = GetCurrentMonitorSettings(d.DeviceName);
    if (!s) {
      vlog::error("[ToggleVidorMonitorFreq] Failed to retrieve current settings for monitor {}", d.DeviceName);
      ok = false;
      break;
    }
    const DWORD current = s->devMode.dmDisplayFrequency;
    const int next = current == 90 ? 60 : 90;
    if (!s->isActive) continue;
    vlog::info("[ToggleVidorMonitorFreq] Setting display frequency from {} to {} for monitor {}", current, next, d.DeviceName);
    if (!SetRefreshRate(d.DeviceName, next)) {
      vlog::error("[ToggleVidorMonitorFreq] Failed to set display frequency.");
      ok = false;
    }
  }
  return ok;
}

DPIScalingInfo GetDPIScalingInfo(LUID adapter, UINT32 sourceId) {
  DPIScalingInfo info;
  auto packet =
      DeviceInfoPacket<DISPLAYCONFIG_SOURCE_DPI_SCALE_GET>(DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE, adapter, sourceId);
  LONG rc = DisplayConfigGetDeviceInfo(&packet.header);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[GetDPIScalingInfo] DisplayConfigGetDeviceInfo failed. error = {}", rc);
    return info;
  }
  // The recommended step sits at the index given by the magnitude of the minimum step.
  const UINT32 m = static_cast<UINT32>(packet.minScaleRel < 0 ? -static_cast<std::int64_t>(packet.minScaleRel)
                                                              : packet.minScaleRel);
  // A negative maximum or a minimum above it would index outside the table.
  if (packet.maxScaleRel >= 0 && packet.minScaleRel <= packet.maxScaleRel &&
      m + static_cast<UINT32>(packet.maxScaleRel) + 1 <= kScaleSteps.size()) {
    const INT32 cur = std::clamp(packet.curScaleRel, packet.minScaleRel, packet.maxScaleRel);
    info.valid = true;
    info.current = kScaleSteps[static_cast<std::size_t>(static_cast<INT32>(m) + cur)];
    info.recommended = kScaleSteps[m];
    info.maximum = kScaleSteps[m + static_cast<UINT32>(packet.maxScaleRel)];
  }
  return info;
}

bool SetDPIScaling(LUID adapter, UINT32 sourceId, UINT32 percent) {
  DPIScalingInfo info = GetDPIScalingInfo(adapter, sourceId);
  if (percent == static_cast<UINT32>(info.current)) return true;
  UINT32 clamped = std::clamp(percent, static_cast<UINT32>(info.minimum), static_cast<UINT32>(info.maximum));
  int idx = StepIndex(static_cast<std::int32_t>(clamped));
  int rec = StepIndex(info.recommended);
  if (idx < 0 || rec < 0) {
    vlog::error("[SetDPIScaling] cannot find dpi value!");
    return false;
  }
  auto packet =
      DeviceInfoPacket<DISPLAYCONFIG_SOURCE_DPI_SCALE_SET>(DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE, adapter, sourceId);
  packet.scaleRel = idx - rec;
  LONG rc = DisplayConfigSetDeviceInfo(&packet.header);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[SetDPIScaling] DisplayConfigSetDeviceInfo failed. Error: {}", DisplayConfigErrorText(rc));
    return false;
  }
  return true;
}

std::vector<MonitorDescriptor> EnumerateMonitors() {
  std::vector<MonitorDescriptor> out;
  DISPLAY_DEVICEA adapter{};
  adapter.cb = sizeof adapter;
  for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &adapter, 0); ++i, adapter = DISPLAY_DEVICEA{}, adapter.cb = sizeof adapter) {
    if (!(adapter.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    if (!EnumDisplayDevicesA(adapter.DeviceName, 0, &mon, 0)) continue;
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    HMONITOR h = nullptr;
    if (EnumDisplaySettingsA(adapter.DeviceName, ENUM_CURRENT_SETTINGS, &dm))
      h = MonitorFromPoint(POINT{dm.dmPosition.x, dm.dmPosition.y}, MONITOR_DEFAULTTONEAREST);
    if (!h) {
      vlog::info("Failed to retrieve a handle to the monitor of device {}", adapter.DeviceID);
      continue;
    }
    MONITORINFOEXA mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoA(h, &mi)) continue;
    MonitorDescriptor d;
    DEVICE_SCALE_FACTOR factor{};
    HRESULT hr = GetScaleFactorForMonitor(h, &factor);
    if (FAILED(hr))
      vlog::error("Failed to retrieve monitor's scale factor. Returned: {}", hr);
    else
      d.scaleFactor = static_cast<double>(factor) / 100.0;
    std::string gdi = adapter.DeviceName;
    if (!gdi.empty() && gdi.rfind("\\\\.\\DISPLAY", 0) != 0)
      throw std::invalid_argument("MonitorDeviceName must start with \\\\.\\DISPLAY");
    d.gdiDeviceName = gdi;
    d.monitorDeviceId = mon.DeviceID;
    d.monitorDevice = mon;
    d.monitor = h;
    d.monitorInfo = mi;
    out.push_back(d);
  }
  return out;
}

MonitorMap BuildMonitorMap() {
  MonitorMap map;
  for (auto& m : EnumerateMonitors()) map.emplace(m.gdiDeviceName, m);
  return map;
}

std::vector<MonitorDescriptor> FindMonitorsByDeviceId(const std::vector<std::string>& identities) {
  std::vector<MonitorDescriptor> out;
  for (const auto& m : EnumerateMonitors())
    for (const auto& id : identities)
      if (!id.empty() && m.monitorDeviceId.find(id) != std::string::npos) {
        out.push_back(m);
        break;
      }
  return out;
}

MonitorDescriptor FindVidorMonitor() {
  auto found = FindMonitorsByDeviceId(std::vector<std::string>(kVidorIdentitiesUtf8.begin(), kVidorIdentitiesUtf8.end()));
  return found.empty() ? MonitorDescriptor{} : found.front();
}

MonitorDescriptor FindVirtualDisplayMonitor() {
  auto found = FindMonitorsByDeviceId({std::string(kVirtualDisplayDeviceId)});
  return found.empty() ? MonitorDescriptor{} : found.front();
}

bool GetVidorMonitorRect(RECT& rect) {
  vlog::info("GetVidorMonitorRect");
  MonitorDescriptor m = FindVidorMonitor();
  if (m.gdiDeviceName.empty()) {
    vlog::info("couldn't find the monitor");
    return false;
  }
  rect = m.monitorInfo.rcMonitor;
  return true;
}

}  // namespace paneforge
