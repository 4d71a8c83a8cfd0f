// Changing half of the display configuration layer.
#include <map>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/json_converters.h"
#include "displays/displays.h"
#include "virelith/support/text.h"
#include "w32/errors.h"

using namespace w32;

namespace paneforge {

namespace {

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }
std::string U8(const std::u16string& s) { return WideToUtf8(s); }

// Kept paths of a mode-less topology: dense source ids per adapter and one clone group each.
class Renumbering {
 public:
  void Apply(DISPLAYCONFIG_PATH_INFO& p) {
    auto& next = nextSource_[{p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart}];
    p.sourceInfo.id = next++;
    p.sourceInfo.modeInfoIdx = 0xFFFF0000u | (group_++ & 0xFFFFu);
  }

 private:
  std::map<std::pair<DWORD, LONG>, UINT32> nextSource_;
  UINT32 group_ = 0;
};

void LogPath(const char* prefix, const char* label, std::size_t i, const DISPLAYCONFIG_PATH_INFO& p) {
  vlog::info("{} {}[{}]: sourceAdapterId={:08x}, sourceId={}, targetAdapterId={:08x}, targetId={}, flags={:#x}, active={}",
               prefix, label, i, p.sourceInfo.adapterId.LowPart, p.sourceInfo.id, p.targetInfo.adapterId.LowPart,
               p.targetInfo.id, p.flags, (p.flags & DISPLAYCONFIG_PATH_ACTIVE) ? "yes" : "no");
}

std::string NativeLastError() { return FormatNativeError(GetLastError()); }

}  // namespace

std::string DisplayConfigErrorText(LONG code) {
  switch (code) {
    case 0: return "The function succeeded (ERROR_SUCCESS)";
    case 5: return "Access denied - the process does not have the required privileges (ERROR_ACCESS_DENIED)";
    case 21: return "The display adapter or driver was not ready (ERROR_NOT_READY)";
    case 31: return "A general system error occurred (ERROR_GEN_FAILURE)";
    case 50: return "The requested operation is not supported (ERROR_NOT_SUPPORTED)";
    case 87: return "One or more invalid parameters were passed (ERROR_INVALID_PARAMETER)";
    case 122: return "The buffer size was insufficient (ERROR_INSUFFICIENT_BUFFER)";
    case 1065: return "The configuration information is not available (ERROR_DATABASE_DOES_NOT_EXIST)";
    case 1610: return "The requested path configuration is invalid (ERROR_BAD_CONFIGURATION)";
    default: return "Unknown error code: " + std::to_string(code);
  }
}

int GetCurrentTopology() {
  UINT32 numPaths = 0, numModes = 0;
  if (GetDisplayConfigBufferSizes(QDC_DATABASE_CURRENT, &numPaths, &numModes) != ERROR_SUCCESS) {
    vlog::error("Failed to get display config buffer sizes");
    return -1;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(numPaths);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(numModes);
  DISPLAYCONFIG_TOPOLOGY_ID topology{};
  LONG rc = QueryDisplayConfig(QDC_DATABASE_CURRENT, &numPaths, paths.data(), &numModes, modes.data(), &topology);
  if (rc != ERROR_SUCCESS) {
    vlog::error("Failed to query display config. Error code: {}", rc);
    return -1;
  }
  return static_cast<int>(topology);
}

int ExtendDisplays(bool force) {
  int topology = -1;
  if (!force) {
    topology = GetCurrentTopology();
    vlog::info("[ExtendDisplays] Current topology: 0x{:x}", topology);
    if (topology == DISPLAYCONFIG_TOPOLOGY_EXTEND) return topology;
  }
  vlog::info("[ExtendDisplays] {} topology to EXTEND", force ? "Forcing" : "Setting");
  LONG rc = SetDisplayConfig(0, nullptr, 0, nullptr, SDC_APPLY | SDC_TOPOLOGY_EXTEND);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[ExtendDisplays] Failed to set topology to extend. Return code: {} ({})", rc, DisplayConfigErrorText(rc));
    return force ? static_cast<int>(DISPLAYCONFIG_TOPOLOGY_CLONE) : topology;
  }
  topology = GetCurrentTopology();
  vlog::info("[ExtendDisplays] After extending topology: {:#x}", topology);
  return topology;
}

bool ActivateDisplay(const DisplayConfigInfo& info, PathIdentifier* pIdentifier, int frequency) {
  vlog::info("[ActivateDisplay] start. frequency: {}", frequency);
  if (!pIdentifier) {
    vlog::error("[ActivateDisplay] pIdentifier must be set when activating a display");
    return false;
  }
  if (ExtendDisplays(false) != DISPLAYCONFIG_TOPOLOGY_EXTEND) vlog::warn("[ActivateDisplay] Failed to extend displays");
  auto pm = GetPathsAndModes(kQueryAll);
  if (!pm) {
    vlog::error("[ActivateDisplay] Failed to retrieve paths and modes");
    return false;
  }
  vlog::info("[ActivateDisplay] Retrieved {} paths for query flags {:#x}", pm->paths.size(), kQueryAll);

  std::vector<DISPLAYCONFIG_PATH_INFO> before, apply;
  Renumbering renumber;
  int counter = 1, ignored = 0;
  std::optional<DISPLAYCONFIG_PATH_INFO> matched;
  std::optional<DISPLAYCONFIG_PATH_INFO> matchedApplied;
  for (auto& p : pm->paths) {
    if (!p.targetInfo.targetAvailable) {
      ++ignored;
      continue;
    }
    p.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    if (info.MatchesPath(p)) {
      if (!matched) {
        before.push_back(p);
        vlog::info("[ActivateDisplay] #{} Activating display {}", counter, U8(DisplayConfigInfoToString(info)));
        matched = p;
        p.flags |= DISPLAYCONFIG_PATH_ACTIVE;
        renumber.Apply(p);
        p.targetInfo.refreshRate = {static_cast<UINT32>(frequency), 1};
        apply.push_back(p);
        matchedApplied = p;
        ++counter;
      } else {
        vlog::info(
            "[ActivateDisplay] Path (JSON[DISPLAY_CONFIG_PATH_INFO]{}) already encountered: "
            "(JSON[DISPLAY_CONFIG_PATH_INFO]{})",
            JsonLine(nlohmann::json(p)), JsonLine(nlohmann::json(*matched)));
      }
      continue;
    }
    if (p.flags & DISPLAYCONFIG_PATH_ACTIVE) {
      before.push_back(p);
      auto named = GetDisplayConfigInfoByPath(p);
      if (named && named->second)
        vlog::info("[ActivateDisplay] #{} Display {} is already an active part of the profile", counter,
                     U8(DisplayConfigInfoToString(named->first)));
      renumber.Apply(p);
      apply.push_back(p);
      ++counter;
    }
  }
  if (!matched) {
    vlog::error("[ActivateDisplay] Display {}/{} not found", U8(info.FriendlyName()), U8(info.GdiName()));
    return false;
  }
  pIdentifier->adapterId = matchedApplied->sourceInfo.adapterId;
  pIdentifier->sourceId = matchedApplied->sourceInfo.id;

  nlohmann::json beforeJson = PathsAndModesToJson(before, pm->modes);
  nlohmann::json afterJson = PathsAndModesToJson(apply, pm->modes);
  vlog::info("[ActivateDisplay] Number of paths: {}, number of ignored paths: {}", apply.size(), ignored);

  vlog::info("[ActivateDisplay] Querying current Windows display config before SetDisplayConfig...");
  {
    UINT32 numPaths = 0, numModes = 0;
    LONG rc = GetDisplayConfigBufferSizes(kQueryActive, &numPaths, &numModes);
    if (rc != ERROR_SUCCESS) {
      vlog::warn("[ActivateDisplay] GetDisplayConfigBufferSizes failed with error {}", rc);
    } else {
      std::vector<DISPLAYCONFIG_PATH_INFO> cur(numPaths);
      std::vector<DISPLAYCONFIG_MODE_INFO> curModes(numModes);
      rc = QueryDisplayConfig(kQueryActive, &numPaths, cur.data(), &numModes, curModes.data(), nullptr);
      if (rc != ERROR_SUCCESS) {
        vlog::warn("[ActivateDisplay] QueryDisplayConfig failed with error {}", rc);
      } else {
        vlog::info("[ActivateDisplay] Current Windows config: {} active paths, {} modes", numPaths, numModes);
        for (UINT32 i = 0; i < numPaths; ++i) LogPath("[ActivateDisplay]", "CurrentPath", i, cur[i]);
      }
    }
  }
  vlog::info("[ActivateDisplay] About to apply {} paths:", apply.size());
  for (std::size_t i = 0; i < apply.size(); ++i) LogPath("[ActivateDisplay]", "ApplyPath", i, apply[i]);

  const UINT32 n = static_cast<UINT32>(apply.size());
  LONG rc = SetDisplayConfig(n, apply.data(), 0, nullptr,
                             SDC_TOPOLOGY_SUPPLIED | SDC_VALIDATE | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS)
    vlog::error("[ActivateDisplay] SetDisplayConfig VALIDATE failed. Error code: {}. {}", rc, NativeLastError());
  else
    vlog::info("[ActivateDisplay] SetDisplayConfig VALIDATE succeeded");
  rc = SetDisplayConfig(n, apply.data(), 0, nullptr,
                        SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE);
  std::string applyError = rc != ERROR_SUCCESS ? NativeLastError() : std::string();
  vlog::info("[ActivateDisplay] Dumping paths and modes. Pre-modifications: ");
  vlog::info("JSON[PathsAndModes]{}", JsonLine(beforeJson));
  vlog::info("[ActivateDisplay] Dumping paths and modes. Post-modifications: ");
  vlog::info("JSON[PathsAndModes]{}", JsonLine(afterJson));
  if (rc != ERROR_SUCCESS) {
    vlog::error("[ActivateDisplay] SetDisplayConfig APPLY failed. Error code: {}. {}", rc, applyError);
    return false;
  }
  int topology = ExtendDisplays(false);
  if (topology != DISPLAYCONFIG_TOPOLOGY_EXTEND) vlog::warn("[ActivateDisplay] Failed to extend displays");
  vlog::info("[ActivateDisplay] Display activated successfully. Topology: {}", topology);
  return true;
}

bool DeactivateDisplay(const DisplayConfigInfo& info) {
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("[DeactivateDisplay] Failed to retrieve paths and modes");
    return false;
  }
  nlohmann::json beforeJson = PathsAndModesToJson(pm->paths, pm->modes);
  Renumbering renumber;
  int ignored = 0;
  bool found = false;
  for (auto& p : pm->paths) {
    if (!p.targetInfo.targetAvailable) {
      ++ignored;
      continue;
    }
    p.sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    p.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    if (info.MatchesPath(p)) {
      vlog::info("[DeactivateDisplay] Deactivating display {}", U8(DisplayConfigInfoToString(info)));
      p.flags &= ~DISPLAYCONFIG_PATH_ACTIVE;
      found = true;
    } else if (p.flags & DISPLAYCONFIG_PATH_ACTIVE) {
      renumber.Apply(p);
    }
  }
  if (!found) {
    vlog::error("[DeactivateDisplay] Display {} not found. Must already be deactivated", U8(DisplayConfigInfoToString(info)));
    return true;
  }
  vlog::info("[DeactivateDisplay] Number of paths: {}, number of modes: {}, number of ignored paths: {}",
               pm->paths.size(), pm->modes.size(), ignored);
  vlog::info("[DeactivateDisplay] About to apply {} paths:", pm->paths.size());
  for (std::size_t i = 0; i < pm->paths.size(); ++i) LogPath("[DeactivateDisplay]", "ApplyPath", i, pm->paths[i]);
  const UINT32 n = static_cast<UINT32>(pm->paths.size());
  LONG rc = SetDisplayConfig(n, pm->paths.data(), 0, nullptr,
                             SDC_TOPOLOGY_SUPPLIED | SDC_VALIDATE | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS)
    vlog::error("[DeactivateDisplay] SetDisplayConfig VALIDATE failed. Error code: {}. {}", rc, NativeLastError());
  else
    vlog::info("[DeactivateDisplay] SetDisplayConfig VALIDATE succeeded");
  rc = SetDisplayConfig(n, pm->paths.data(), 0, nullptr,
                        SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[DeactivateDisplay] SetDisplayConfig APPLY failed. Error code: {}. {}", rc, NativeLastError());
    vlog::error("[DeactivateDisplay] Dumping paths and modes before modification:");
    vlog::error("JSON[PathsAndModes]{}", JsonLine(beforeJson));
    vlog::error("[DeactivateDisplay] Dumping paths and modes after modification:");
    vlog::error("JSON[PathsAndModes]{}", JsonLine(PathsAndModesToJson(pm->paths, pm->modes)));
    return false;
  }
  vlog::info("[DeactivateDisplay] Display deactivated successfully. New topology: {:#x}", GetCurrentTopology());
  return true;
}

bool ToggleDeviceActivation(const std::u16string& friendlyName, const DISPLAY_DEVICEA& device, bool activate,
                            PathIdentifier* pIdentifier, int frequency) {
  vlog::info("[ToggleDeviceActivation] Retrieving display by display device {}/{}", device.DeviceString, device.DeviceName);
  const int timeoutMs = activate ? 5000 : 500;
  const UINT32 flags = activate ? kQueryAll : kQueryActive;
  auto info = WaitForDisplayConfigInfoByDisplayDevice(device, friendlyName, timeoutMs, flags);
  if (info) {
    vlog::info("[ToggleDeviceActivation] {} display {} at path {} with frequency {}", activate ? "Activating" : "Deactivating",
                 U8(info->FriendlyName()), U8(info->GdiName()), frequency);
    return activate ? ActivateDisplay(*info, pIdentifier, frequency) : DeactivateDisplay(*info);
  }
  vlog::error("[ToggleDeviceActivation] Failed to retrieve display {}/{} after waiting {}ms", device.DeviceString,
                device.DeviceName, timeoutMs);
  vlog::warn("[ToggleDeviceActivation] Dumping all display configs (QDC_ALL_PATHS) for debugging:");
  if (auto all = FindDisplayConfigInfosByFriendlyName(friendlyName))
    for (const auto& i : *all)
      vlog::warn("[ToggleDeviceActivation] Available config: GDI name: {}, Friendly name: {}, monitorDevicePath populated: {}",
                   U8(i.GdiName()), U8(i.FriendlyName()), i.MonitorDevicePath().empty() ? "no" : "yes");
  vlog::warn("[ToggleDeviceActivation] Dumping active display paths (QDC_ONLY_ACTIVE_PATHS) for debugging:");
  if (auto pm = GetPathsAndModes(kQueryActive))
    vlog::warn("JSON[PathsAndModes]{}", JsonLine(PathsAndModesToJson(pm->paths, pm->modes)));
  return false;
}

bool ApplyDisplayArrangement(const std::vector<DisplayConfigInfo>& infos) {
  if (ExtendDisplays(false) != DISPLAYCONFIG_TOPOLOGY_EXTEND) vlog::warn("[ApplyDisplayArrangement] Failed to extend displays");
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("GetActivePathsAndModes failed");
    return false;
  }
  if (pm->paths.size() != infos.size()) {
    vlog::error("Number of displays in the configuration does not match the number of active displays");
    return false;
  }
  for (const auto& p : pm->paths) {
    UINT32 idx = SourceModeIndexOf(p);
    if (idx >= pm->modes.size()) {
      vlog::error("Failed to find the source mode for path");
      return false;
    }
    const DisplayConfigInfo* match = nullptr;
    for (const auto& i : infos)
      if (SameLuid(i.path.sourceInfo.adapterId, p.sourceInfo.adapterId) && i.path.sourceInfo.id == p.sourceInfo.id) {
        match = &i;
        break;
      }
    if (!match) {
      vlog::error("Failed to find the display in the provided configuration");
      return false;
    }
    pm->modes[idx].sourceMode.position = match->sourceMode.position;
  }
  vlog::info("Applying the following display arrangement: ");
  for (const auto& i : infos)
    vlog::info("Display: {}, Position: ({}, {})", U8(i.FriendlyName()), i.sourceMode.position.x, i.sourceMode.position.y);
  LONG rc = SetDisplayConfig(static_cast<UINT32>(pm->paths.size()), pm->paths.data(), static_cast<UINT32>(pm->modes.size()),
                             pm->modes.data(),
                             SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS) {
    vlog::error("SetDisplayConfig failed. Error code: {}. {}", rc, NativeLastError());
    return false;
  }
  return true;
}

bool SetDisplayFrequency(const std::string& gdiName, int hz) {
  if (hz <= 0) {
    vlog::error("[SetDisplayFrequency] Invalid frequency: {}", hz);
    return false;
  }
  auto pm = GetPathsAndModes(kQueryActive);
  if (!pm) {
    vlog::error("[SetDisplayFrequency] Failed to retrieve paths and modes");
    return false;
  }
  auto path = __GetDisplayFromActivePaths(gdiName, pm->paths);
  if (!path) {
    vlog::error("[SetDisplayFrequency] Display {} not found", gdiName);
    return false;
  }
  UINT32 idx = TargetModeIndexOf(*path);
  if (idx >= pm->modes.size()) {
    vlog::error("[SetDisplayFrequency] Invalid mode index: {}", idx);
    return false;
  }
  pm->modes[idx].targetMode.targetVideoSignalInfo.vSyncFreq = {static_cast<UINT32>(hz), 1};
  LONG rc = SetDisplayConfig(static_cast<UINT32>(pm->paths.size()), pm->paths.data(), static_cast<UINT32>(pm->modes.size()),
                             pm->modes.data(),
                             SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_ALLOW_CHANGES |
                                 SDC_VIRTUAL_MODE_AWARE);
  if (rc != ERROR_SUCCESS) {
    vlog::error("[SetDisplayFrequency] SetDisplayConfig resolution failed. Error code: {}. {}", rc, NativeLastError());
    return false;
  }
  return true;
}

std::optional<DEVMODEA> FindDevMode(const std::string& gdiName, int width, int height, int frequency) {
  DEVMODEA dm{};
  dm.dmSize = sizeof dm;
  for (DWORD i = 0; EnumDisplaySettingsA(gdiName.c_str(), i, &dm); ++i) {
    if (static_cast<int>(dm.dmPelsWidth) == width && static_cast<int>(dm.dmPelsHeight) == height &&
        static_cast<int>(dm.dmDisplayFrequency) == frequency) {
      vlog::info("Found DevMode for the appropriate width ({}) and height ({})", width, height);
      return dm;
    }
    dm = DEVMODEA{};
    dm.dmSize = sizeof dm;
  }
  vlog::warn("Failed to find resolution {}x{} at frequency {} for path {}", width, height, frequency, gdiName);
  return std::nullopt;
}

std::optional<bool> SetDisplayResolution(const std::string& gdiName, int width, int height, int frequency) {
  vlog::info("[SetDisplayResolution] Display {}, width={}, height={}, frequency={}", gdiName, width, height, frequency);
  auto mode = FindDevMode(gdiName, width, height, frequency);
  if (!mode) return std::nullopt;
  vlog::info("[SetDisplayResolution] Found the matching DEVMODE object for the requested resolution and frequency");
  mode->dmFields = DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  LONG rc = ChangeDisplaySettingsExA(gdiName.c_str(), &*mode, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr);
  if (rc != DISP_CHANGE_SUCCESSFUL) {
    vlog::error("[SetDisplayResolution] AttachDisplay failed {}", rc);
    return false;
  }
  rc = ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr);
  if (rc != DISP_CHANGE_SUCCESSFUL) {
    vlog::error("[SetDisplayResolution] AttachDisplay failed 2 {}", rc);
    return false;
  }
  return true;
}

bool SetRefreshRate(const char* gdiName, int hz) {
  DEVMODEA dm{};
  dm.dmSize = sizeof dm;
  if (!EnumDisplaySettingsA(gdiName, ENUM_CURRENT_SETTINGS, &dm)) {
    vlog::error("[SetRefreshRate] Failed to retrieve current display settings for {}", gdiName ? gdiName : "");
    return false;
  }
  dm.dmDisplayFrequency = static_cast<DWORD>(hz);
  dm.dmFields = DM_DISPLAYFREQUENCY;
  LONG rc = ChangeDisplaySettingsExA(gdiName, &dm, nullptr, CDS_UPDATEREGISTRY, nullptr);
  if (rc != DISP_CHANGE_SUCCESSFUL) {
    vlog::error("[SetRefreshRate] ChangeDisplaySettingsEx failed with error code: {}", rc);
    return false;
  }
  rc = ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr);
  if (rc != DISP_CHANGE_SUCCESSFUL) {
    vlog::error("[SetRefreshRate] Global ChangeDisplaySettingsEx failed with error code: {}", rc);
    return false;
  }
  vlog::info("[SetRefreshRate] Successfully set refresh rate to {} Hz for {}", hz, gdiName ? gdiName : "");
  return true;
}

}  // namespace paneforge
