// The modelled display world shared by every process of a sim root (display/topology.json),
// and the per-process failure table and call journal of the display calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/display.h"

namespace w32::sim::display {

struct Mode {
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 hz = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// One GDI view (\\.\DISPLAYn) of an adapter.
struct Source {
  UINT32 id = 0;
  UINT32 gdi = 0;      // n of \\.\DISPLAYn
  UINT64 monitor = 0;  // HMONITOR value while attached, else 0
  LONG x = 0;
  LONG y = 0;
  UINT32 width = 0;
  UINT32 height = 0;
};

struct Adapter {
  LUID luid{};
  std::string description;  // DeviceString of its display devices
  std::string pnpId;        // DeviceID of its display devices
  std::string devicePath;   // adapter device interface path
  std::vector<Source> sources;
};

struct Target {
  LUID adapter{};
  UINT32 id = 0;
  bool available = true;
  UINT32 tech = 0;  // DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY
  std::vector<BYTE> edid;
  UINT32 instance = 0;   // monitor device instance number
  UINT32 connector = 0;  // connectorInstance
  std::string devicePath;
  bool published = true;
  INT64 publishAtNs = 0;  // platform steady time at which an unpublished path shows up (0: never by itself)
  std::vector<Mode> modes;  // first is the preferred one
  Mode mode;                // current (or last) mode
  int dpiRecommended = 0;   // index into the scale table
  int dpiMax = 11;          // highest allowed index
  int dpiRel = 0;           // current step relative to the recommended one
  int taskbar = 48;         // height of the visible taskbar at the bottom of the monitor
  // Brightness: a panel with a WMI instance (while active) and/or a physical monitor that answers
  // DDC/CI; both ways read and set the one level.
  bool wmiBrightness = false;
  bool ddcBrightness = false;
  UINT32 brightness = 100;
  UINT32 ddcMin = 0;
  UINT32 ddcMax = 100;
};

struct ActivePath {
  LUID adapter{};
  UINT32 source = 0;
  UINT32 target = 0;
};

// A mode change stored with CDS_NORESET, applied by the global ChangeDisplaySettingsEx.
struct Pending {
  UINT32 gdi = 0;
  Mode mode;
  bool hasPosition = false;
  LONG x = 0;
  LONG y = 0;
};

// A monitor device node the machine has seen: Windows keeps it (and its instance number) after the
// monitor goes, so a monitor that comes back on the same adapter, target and EDID is the same device.
struct DeviceNode {
  LUID adapter{};
  UINT32 target = 0;
  std::vector<BYTE> edid;
  UINT32 instance = 0;
};

struct World {
  std::vector<Adapter> adapters;
  std::vector<Target> targets;
  std::vector<ActivePath> active;  // in Windows's path order
  UINT32 topologyId = 0;
  UINT32 nextGdi = 1;
  UINT32 nextMonitor = 1;
  UINT32 nextInstance = 1;
  std::vector<DeviceNode> devices;
  std::vector<Pending> pending;
};

inline constexpr int kScaleSteps[12] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

World Load();
// The parsed world, shared until the document changes (cheaper than a Load for read-only use).
std::shared_ptr<const World> Current();
// Read-modify-write under the shared document's exclusive lock; the world is normalised
// (monitor handles, primary at the origin, topology id) before it is written.
void Update(const std::function<void(World&)>& fn);
nlohmann::json ToJson(const World& w);
World FromJson(const nlohmann::json& j);
void Normalize(World& w);

bool SameLuid(const LUID& a, const LUID& b);
// The instance of the device node of a monitor on (adapter, target) with this EDID: the one it had
// before, else a new one, remembered.
UINT32 DeviceInstanceFor(World& w, const LUID& adapter, UINT32 target, const std::vector<BYTE>& edid);
Adapter* FindAdapter(World& w, const LUID& luid);
const Adapter* FindAdapter(const World& w, const LUID& luid);
Target* FindTarget(World& w, const LUID& luid, UINT32 id);
const Target* FindTarget(const World& w, const LUID& luid, UINT32 id);
Source* FindSource(World& w, const LUID& luid, UINT32 id);
const Source* FindSource(const World& w, const LUID& luid, UINT32 id);
// "\\.\DISPLAYn" (case-insensitive) → its source and adapter.
const Source* SourceByGdiName(const World& w, std::string_view name, const Adapter** adapter = nullptr);
std::string GdiName(UINT32 gdi);
bool SourceAttached(const World& w, const LUID& luid, UINT32 source);
bool TargetActive(const World& w, const LUID& luid, UINT32 target);
// The monitors shown under a source: its active targets, else the first inactive connected target
// of the adapter that has no attached source of its own yet (lowest free source first).
std::vector<const Target*> TargetsOnSource(const World& w, const LUID& luid, UINT32 source);
bool DevicePathVisible(const Target& t);
std::string PnpIdOf(const Target& t);       // "MRG4100"
std::string FriendlyNameOf(const Target& t);  // from the EDID name descriptor, "" when none
// The WMI InstanceName of a panel: DISPLAY\<PnP id>\<instance>&<target id>_0.
std::string WmiInstanceNameOf(const Target& t);
int ScalePercentOf(const Target& t);

struct MonitorView {
  UINT64 handle = 0;
  LUID adapter{};
  UINT32 source = 0;
  UINT32 gdi = 0;
  RECT rect{};
  RECT work{};
  bool primary = false;
  int scale = 100;
};
std::vector<MonitorView> Monitors(const World& w);
// Monitors(*Current()), kept per thread until the document changes. The reference stays valid
// until the thread's next call; a caller that calls back into the stand-in copies it.
const std::vector<MonitorView>& CurrentMonitors();
std::optional<MonitorView> MonitorByHandle(const World& w, HMONITOR h);
// MonitorByHandle(*Current(), h), from the thread's kept monitors.
std::optional<MonitorView> CurrentMonitorByHandle(HMONITOR h);
// What a display change is about: the monitors' handles, GDI numbers, rectangles, refresh rates
// and (with `scales`) scales.
std::string MonitorsKey(const World& w, bool scales = true);
// The applied changes of MonitorsKey, in the order applied by any process of the root
// (display/changes.json keeps the latest 32), for the processes that hear of them.
struct Transition {
  std::uint64_t seq = 0;
  World before;
  World after;
};
std::uint64_t LatestTransition();
std::uint64_t TransitionsChangeCount();
std::vector<Transition> TransitionsAfter(std::uint64_t seq);
// The monitor MonitorFromRect(MONITOR_DEFAULTTONEAREST) answers in `w`.
std::optional<MonitorView> NearestMonitor(const World& w, const RECT& rc);

// --- per process: failures, hooks, journal ---------------------------------------------------

struct Failure {
  std::string call;
  LONG code = 0;
  int skip = 0;    // matching calls to let through first
  int count = 1;   // failing calls, -1 for every one
  std::optional<INT32> packetType;  // DisplayConfigGet/SetDeviceInfo: only this packet type
  std::optional<UINT32> flags;       // only calls whose flags hold all these bits
  std::chrono::nanoseconds delay{0};  // platform time the failing call takes
};
void ArmFailure(Failure f);
void ClearFailures();
std::optional<LONG> TakeFailure(std::string_view call, std::optional<INT32> packetType = std::nullopt,
                                UINT32 flags = 0);

// Runs fn once at the start of the n-th next QueryDisplayConfig (1: the next one).
void SetBeforeQueryHook(std::function<void()> fn, int nth = 1);
void RunBeforeQueryHook();

// An inactive source/target pairing that the all-paths answer lists twice (this process only).
void SetDoubledPairing(std::optional<std::tuple<LUID, UINT32, UINT32>> pairing);
bool IsDoubledPairing(const LUID& adapter, UINT32 sourceId, UINT32 targetId);

struct JournalEntry {
  std::string call;
  UINT32 flags = 0;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  bool pathsNull = false;
  bool modesNull = false;
  std::vector<BYTE> packet;  // device-information packets as sent
  std::string deviceName;    // ChangeDisplaySettingsEx
  std::optional<DEVMODEA> devMode;
  LONG result = 0;
};
void Record(JournalEntry e);
std::vector<JournalEntry> Journal();
void ClearJournal();

// UTF-8 ↔ UTF-16 for the W calls and the records' wide names.
std::u16string Widen(std::string_view s);
std::string Narrow(std::u16string_view s);
void CopyNarrow(char* dst, std::size_t cap, std::string_view s);
void CopyWide(WCHAR* dst, std::size_t cap, std::u16string_view s);

}  // namespace w32::sim::display

namespace w32::sim::display {

// The display database in HKLM ...\GraphicsDrivers: a monitor's arrival writes its Connectivity key,
// saving a configuration writes the Configuration key of the attached monitors. Key names start
// with the monitors' EDID identities (PnP id + serial number, e.g. "LNX00000").
std::string DatabaseIdOf(const Target& t);
void RecordArrival(const Target& t);
void SaveConfiguration(const World& w);

}  // namespace w32::sim::display
