// The engine's display configuration as a program that links the engine's core sees it (the
// cleanup tool): the CCD path records with their names, and the glasses' refresh-rate toggle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/display.h"

namespace paneforge {

// Every path query passes QDC_VIRTUAL_MODE_AWARE.
inline constexpr w32::UINT32 kQueryActive = w32::QDC_ONLY_ACTIVE_PATHS | w32::QDC_VIRTUAL_MODE_AWARE;  // 0x12
inline constexpr w32::UINT32 kQueryAll = w32::QDC_ALL_PATHS | w32::QDC_VIRTUAL_MODE_AWARE;             // 0x11

// The friendly name of the virtual display driver's monitor.
inline constexpr std::u16string_view kVirtualDisplayFriendlyName = u"IDD HDR";

struct DisplayConfigInfo {
  w32::DISPLAYCONFIG_PATH_INFO path{};
  w32::DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
  w32::DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
  w32::DISPLAYCONFIG_SOURCE_MODE sourceMode{};

  bool MatchesPath(const w32::DISPLAYCONFIG_PATH_INFO& candidate) const;

  std::u16string FriendlyName() const;
  std::u16string GdiName() const;
  std::u16string MonitorDevicePath() const;
};

// The named records of the paths `flags` selects (kQueryActive, kQueryAll); nothing when the
// query fails.
std::optional<std::vector<DisplayConfigInfo>> GetDisplayConfigInfos(w32::UINT32 flags);

// Switches the active glasses' monitors between 60 and 90 Hz; false when the glasses are in 3D,
// not found, or a setting cannot be read or changed.
bool ToggleVidorMonitorFreq();

}  // namespace paneforge
