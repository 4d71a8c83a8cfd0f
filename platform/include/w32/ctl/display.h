// Control side of the display world: seed adapters and monitors, add and remove monitors at run
// time (from any process of the sim root), delay a monitor's device path, inject failures and
// read the journal of configuration calls.
//
// The world lives in the sim root's display/topology.json, so a monitor added by one process
// (for example the driver host announcing its virtual monitor) is seen by every process:
//
//   using namespace w32::ctl::display;
//   LUID idd{0x0000A100, 0};
//   AddAdapter({idd, "Virelith Virtual Display", "ROOT\\DISPLAY\\0000", 1});
//   MonitorSpec m;
//   m.adapter = idd;
//   m.targetId = 0x101;
//   m.edid = MakeEdid("LNX0000", "IDD HDR");
//   m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL;
//   m.modes = {{2880, 1800, 60}, {2880, 1800, 90}};
//   AddMonitor(m);                  // arrives connected and inactive; the engine activates it
//   ...
//   RemoveMonitor(idd, 0x101);      // departure: its path disappears, its source detaches
//
// Failures, the before-query hook and the journal are kept per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/display.h"

namespace w32::ctl::display {

struct Mode {
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 hz = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

struct AdapterSpec {
  LUID luid{};
  std::string description;  // DeviceString of the adapter's display devices
  std::string pnpId;        // DeviceID, e.g. "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01"
  UINT32 sources = 4;       // GDI devices \\.\DISPLAYn the adapter offers
};

struct MonitorSpec {
  LUID adapter{};
  UINT32 targetId = 0;
  std::vector<BYTE> edid;  // MakeEdid; the PnP id and friendly name come from it
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  std::vector<Mode> modes;     // the first is the preferred mode
  std::optional<Mode> current;  // default: the preferred mode
  bool available = true;
  bool active = false;            // attach at once on the adapter's lowest free source
  std::optional<POINT> position;  // default: right of the attached monitors, top 0
  int dpiRecommendedPercent = 100;  // a step of 100,125,150,175,200,225,250,300,350,400,450,500
  int dpiMaxPercent = 500;
  std::optional<int> dpiPercent;  // default: the recommended step
  int taskbarHeight = 48;         // work area = monitor less this at the bottom
  UINT32 connector = 0;
  bool publishDevicePath = true;  // false: the monitor device path stays empty until published
  std::chrono::nanoseconds publishDelay{0};  // > 0: published after this much platform time
  int brightness = -1;  // WMI brightness the panel starts with; -1: none (see w32/ctl/brightness.h)
};

// 128-byte EDID with the 7-character PnP id ("MRG4100": manufacturer + hex product code) and a
// monitor name descriptor (none when name is empty).
std::vector<BYTE> MakeEdid(std::string_view pnpId, std::string_view name, BYTE widthCm = 34, BYTE heightCm = 21);

// An empty machine (no adapters, no monitors).
void Reset();
void AddAdapter(const AdapterSpec& spec);  // replaces an adapter with the same LUID
bool RemoveAdapter(const LUID& luid);      // with its monitors
void AddMonitor(const MonitorSpec& spec);  // replaces a monitor with the same adapter and id
bool RemoveMonitor(const LUID& adapter, UINT32 targetId);
void SetAvailable(const LUID& adapter, UINT32 targetId, bool available);
void PublishDevicePath(const LUID& adapter, UINT32 targetId);
void DelayDevicePath(const LUID& adapter, UINT32 targetId, std::chrono::nanoseconds delay);
void SetTaskbarHeight(const LUID& adapter, UINT32 targetId, int height);
// Shorthand for a panel's WMI brightness percent in the same model as w32/ctl/brightness.h (-1: no
// brightness control). The PowerShell stub answers with it.
void SetBrightness(const LUID& adapter, UINT32 targetId, int level);
int BrightnessOf(const LUID& adapter, UINT32 targetId);
// Gives every attached monitor a new handle value (old HMONITORs become invalid).
void RenumberMonitorHandles();

// Ready-made machines. The GPU adapter is created on first use.
inline constexpr LUID kGpuLuid{0x0000D1A0, 0};
struct Seeded {
  LUID adapter{};
  UINT32 targetId = 0;
};
// Built-in panel (DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL), active at (0, 0), brightness 100.
Seeded SeedLaptop(Mode mode = {1920, 1200, 60}, int dpiRecommendedPercent = 150, UINT32 targetId = 0x1100);
// VIDOR glasses by EDID code ("MRG3136", "MRG4100", "MRG4101", "MRG4102"), 1920×1080 (90/60/72 Hz) and
// 3840×1080 (60/90 Hz); `current` picks the mode.
Seeded SeedGlasses(std::string_view pnpId = "MRG4100", bool active = true, Mode current = {1920, 1080, 90},
                   UINT32 targetId = 0x1200);
Seeded SeedExternalMonitor(std::string_view name = "DELL U2720Q", std::string_view pnpId = "DEL41A8",
                           Mode mode = {2560, 1440, 60}, bool active = true, UINT32 targetId = 0x1101);
// The virtual display driver's monitor: adapter "Virelith Virtual Display" (kVirtualDisplayLuid,
// "ROOT\\DISPLAY\\0000", one source), target kVirtualMonitorTarget, EDID "LNX0000" named "IDD HDR",
// indirect virtual. Seeded inactive unless asked, as the driver announces it.
inline constexpr LUID kVirtualDisplayLuid{0x0000A100, 0};
inline constexpr UINT32 kVirtualMonitorTarget = 0x101;
struct VirtualMonitor {
  std::vector<Mode> modes{{2880, 1800, 60}, {2880, 1800, 90}};
  bool active = false;
  bool publishDevicePath = true;
  int dpiRecommendedPercent = 100;
};
Seeded SeedVirtualMonitor(const VirtualMonitor& spec = {});

// Read-backs of the world.
bool IsActive(const LUID& adapter, UINT32 targetId);
std::string GdiNameOf(const LUID& adapter, UINT32 targetId);  // "" when not attached
std::optional<POINT> PositionOf(const LUID& adapter, UINT32 targetId);
std::optional<Mode> CurrentModeOf(const LUID& adapter, UINT32 targetId);
int ScalePercentOf(const LUID& adapter, UINT32 targetId);
UINT32 TopologyId();

// Failures. `call` is the Win32 name ("QueryDisplayConfig", "SetDisplayConfig",
// "GetDisplayConfigBufferSizes", "DisplayConfigGetDeviceInfo", "DisplayConfigSetDeviceInfo",
// "EnumDisplayDevicesA", "EnumDisplaySettingsA", "ChangeDisplaySettingsExA", "GetMonitorInfoA",
// "GetMonitorInfoW", "EnumDisplayMonitors", "GetDpiForMonitor", "GetScaleFactorForMonitor").
// The code is returned (LONG / DISP_CHANGE_* / HRESULT) or, for BOOL calls, set as last error.
struct FailureSpec {
  std::string call;
  LONG code = 0;
  int skip = 0;   // matching calls let through first
  int count = 1;  // failing calls; -1 for every call
  std::optional<INT32> packetType;  // device-info calls: only this packet type (e.g. -3)
  std::optional<UINT32> flags;      // only calls whose flags contain all these bits (e.g. SDC_VALIDATE)
  std::chrono::nanoseconds delay{0};  // platform time each failing call takes before it returns
};
void Fail(const FailureSpec& spec);
void Fail(std::string call, LONG code, int count = 1);
void ClearFailures();
// Runs fn at the start of the next QueryDisplayConfig, after the caller sized its buffers (so a
// monitor added there gives ERROR_INSUFFICIENT_BUFFER once); `nth` > 1 waits for that many queries
// (a path gone after n queries).
void ChangeBeforeNextQuery(std::function<void()> fn, int nth = 1);
// The all-paths answer of this process lists the inactive pairing of that source and target twice,
// as Windows can; ClearDoubledPairing ends it (Reset does too).
void ListPairingTwice(const LUID& adapter, UINT32 sourceId, UINT32 targetId);
void ClearDoubledPairing();

// Journal of this process: its latest kJournalLimit calls, older ones dropped.
inline constexpr std::size_t kJournalLimit = 4096;
struct SetDisplayConfigCall {
  UINT32 flags = 0;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  bool pathsNull = false;
  bool modesNull = false;
  LONG result = 0;
};
std::vector<SetDisplayConfigCall> SetDisplayConfigCalls();
struct DeviceInfoCall {
  bool set = false;  // DisplayConfigSetDeviceInfo
  INT32 type = 0;
  std::vector<BYTE> packet;  // the packet as the caller passed it in (header.size bytes)
  LONG result = 0;
};
std::vector<DeviceInfoCall> DeviceInfoCalls();
struct ChangeDisplaySettingsCall {
  std::string device;  // "" for the global apply
  std::optional<DEVMODEA> mode;
  DWORD flags = 0;
  LONG result = 0;
};
std::vector<ChangeDisplaySettingsCall> ChangeDisplaySettingsCalls();
void ClearJournal();

}  // namespace w32::ctl::display
