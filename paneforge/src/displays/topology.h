// The two special monitors (virtual display and VIDOR glasses), the clone topology, the glasses'
// mode and refresh rate, DPI scale through the display-configuration packets, and monitor look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "displays/displays.h"
#include "w32/display.h"

namespace paneforge {

inline constexpr std::array<std::u16string_view, 4> kVidorIdentities = {u"MRG3136", u"MRG4100", u"MRG4101", u"MRG4102"};
inline constexpr std::array<std::string_view, 4> kVidorIdentitiesUtf8 = {"MRG3136", "MRG4100", "MRG4101", "MRG4102"};
inline constexpr std::string_view kVirtualDisplayDeviceId = "LNX0000";
inline constexpr std::array<int, 12> kScaleSteps = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

struct DPIScalingInfo {
  std::int32_t minimum = 100;
  std::int32_t maximum = 100;
  std::int32_t current = 100;
  std::int32_t recommended = 100;
  bool valid = false;
};

struct MonitorDescriptor {
  std::string gdiDeviceName;
  std::string monitorDeviceId;
  double scaleFactor = 1.0;
  w32::DISPLAY_DEVICEA monitorDevice{};
  w32::HMONITOR monitor = nullptr;
  w32::MONITORINFOEXA monitorInfo{};
};

using MonitorMap = std::unordered_map<std::string, MonitorDescriptor>;

bool IsVidorDisplayConfig(const DisplayConfigInfo& info);
bool IsVirtualDisplayByGdiName(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName);
bool IsRealDisplayInConfigs(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName);
bool SetupCloneExternalMonitorTopology();
std::optional<std::vector<w32::DISPLAY_DEVICEA>> GetVidorDisplayDevices();
bool CheckVIdorMonitor(bool in3D);
DPIScalingInfo GetDPIScalingInfo(w32::LUID adapter, w32::UINT32 sourceId);
bool SetDPIScaling(w32::LUID adapter, w32::UINT32 sourceId, w32::UINT32 percent);
// Throws std::invalid_argument when a monitor's GDI name does not begin with \\.\DISPLAY.
std::vector<MonitorDescriptor> EnumerateMonitors();
MonitorMap BuildMonitorMap();
std::vector<MonitorDescriptor> FindMonitorsByDeviceId(const std::vector<std::string>& identities);
MonitorDescriptor FindVidorMonitor();
MonitorDescriptor FindVirtualDisplayMonitor();
bool GetVidorMonitorRect(w32::RECT& rect);

}  // namespace paneforge
