// The monitor configuration API (DDC/CI) as far as the system uses it: the physical monitors
// behind an HMONITOR (one per monitor shown on its source) and their brightness. Handles come
// from a per-process counter and stay live until DestroyPhysicalMonitors; the control side
// counts them.
#pragma once

#include "w32/types.h"

namespace w32 {

inline constexpr int PHYSICAL_MONITOR_DESCRIPTION_SIZE = 128;

struct PHYSICAL_MONITOR {
  HANDLE hPhysicalMonitor;
  WCHAR szPhysicalMonitorDescription[PHYSICAL_MONITOR_DESCRIPTION_SIZE];
};
static_assert(sizeof(PHYSICAL_MONITOR) == 264);
using LPPHYSICAL_MONITOR = PHYSICAL_MONITOR*;

// The monitor answers no DDC/CI brightness request; a handle whose monitor has gone.
inline constexpr DWORD ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED = 0xC0262584u;
inline constexpr DWORD ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE = 0xC026258Bu;
inline constexpr DWORD ERROR_GRAPHICS_DDCCI_INVALID_DATA = 0xC0262585u;

// ERROR_INVALID_MONITOR_HANDLE for an HMONITOR that is not attached.
BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR hMonitor, LPDWORD pdwNumberOfPhysicalMonitors);
// ERROR_INVALID_PARAMETER when the array is smaller than the count.
BOOL GetPhysicalMonitorsFromHMONITOR(HMONITOR hMonitor, DWORD dwPhysicalMonitorArraySize,
                                     LPPHYSICAL_MONITOR pPhysicalMonitorArray);
BOOL DestroyPhysicalMonitors(DWORD dwPhysicalMonitorArraySize, LPPHYSICAL_MONITOR pPhysicalMonitorArray);
BOOL GetMonitorBrightness(HANDLE hMonitor, LPDWORD pdwMinimumBrightness, LPDWORD pdwCurrentBrightness,
                          LPDWORD pdwMaximumBrightness);
// ERROR_INVALID_PARAMETER outside the monitor's minimum and maximum (the value is not scaled).
BOOL SetMonitorBrightness(HANDLE hMonitor, DWORD dwNewBrightness);

}  // namespace w32
