// Layout snapshots and the layout documents: the records, taking a snapshot, the document form,
// the atomic write and the read-back.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/json_converters.h"
#include "desktop_state/windows_state_restorer.h"
#include "displays/topology.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_filters.h"
#include "windows/window_helpers.h"
#include "kernel/components.h"

namespace paneforge {

using namespace w32;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string SystemText(DWORD code) { return FormatNativeError(code); }

std::string Hwnd(HWND h) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(h)); }

bool IsMinimizedShowCmd(UINT showCmd) { return showCmd == SW_SHOWMINIMIZED || showCmd == SW_MINIMIZE; }

// A number of a stored document converted to its field only when the field can hold it; a value
// out of range fails the decode like a missing member (the library's own conversion would be
// undefined there).
template <class T>
T Field(const json& object, const char* key) {
  const json& v = object.at(key);
  bool inRange = true;
  if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number_float()) {
      const double d = v.get<double>();
      inRange = std::isfinite(d) && std::fabs(d) <= static_cast<double>(std::numeric_limits<T>::max());
    }
  } else {
    if (v.is_number_unsigned()) {
      inRange = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (v.is_number_integer()) {
      const std::int64_t x = v.get<std::int64_t>();
      inRange = x >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                (x < 0 || static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // 2^digits is exact in double; the upper bound excludes it so the truncation stays in range.
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double lo = std::numeric_limits<T>::is_signed ? -hi : 0.0;
      inRange = d > lo - 1.0 && d < hi;
    }
  }
  if (!inRange) throw json::out_of_range::create(406, std::string("number out of range for key '") + key + "'", &v);
  if (v.is_string() || v.is_null() || v.is_object() || v.is_array())
    throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
  return v.get<T>();
}

std::u16string TextField(const json& object, const char* key) { return Utf8ToWide(object.at(key).get<std::string>()); }

const json& ArrayField(const json& document, const char* key) {
  const json& v = document.at(key);
  if (!v.is_array()) throw json::type_error::create(302, std::string("type must be array, but is ") + v.type_name(), &v);
  return v;
}

RECT RectField(const json& object, const char* key) {
  RECT r{};
  from_json(object.at(key), r);
  return r;
}

// The documents' objects are built with their members in the byte order of their keys (the
// order the sorted JSON form gives), not built in that form first and copied.

// An object with room for its members: its list holds constant keys, so growing it would copy
// the members (the nested objects with them) instead of moving them.
ordered_json Object(std::size_t members) {
  ordered_json j = ordered_json::object();
  j.get_ref<ordered_json::object_t&>().reserve(members);
  return j;
}

ordered_json PointToDocument(const POINT& p) {
  ordered_json j = Object(2);
  j["x"] = p.x;
  j["y"] = p.y;
  return j;
}

// Without its length.
ordered_json PlacementToDocument(const WINDOWPLACEMENT& wp) {
  ordered_json j = Object(5);
  j["flags"] = wp.flags;
  j["ptMaxPosition"] = PointToDocument(wp.ptMaxPosition);
  j["ptMinPosition"] = PointToDocument(wp.ptMinPosition);
  j["rcNormalPosition"] = wp.rcNormalPosition;
  j["showCmd"] = wp.showCmd;
  return j;
}

ordered_json MonitorToJson(const MonitorInfo& m) {
  ordered_json j = Object(7);
  j["deviceID"] = m.deviceID;
  j["dpiX"] = m.dpiX;
  j["dpiY"] = m.dpiY;
  j["isVirelithVD"] = m.isVirelithVD;
  j["monitorRect"] = m.monitorRect;
  j["scaleFactor"] = static_cast<double>(m.scaleFactor);
  j["workAreaRect"] = m.workAreaRect;
  return j;
}

ordered_json WindowToJson(const WindowInfo& w) {
  ordered_json j = Object(12);
  j["className"] = WideToUtf8(w.className);
  j["dpi"] = w.dpi;
  j["exStyle"] = w.exStyle;
  j["hwnd"] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w.hwnd));
  j["monitorIndex"] = w.monitorIndex;
  j["pid"] = w.pid;
  j["placement"] = PlacementToDocument(w.placement);
  j["position"] = w.position;
  j["processName"] = WideToUtf8(w.processName);
  j["scaleFactor"] = static_cast<double>(w.scaleFactor);
  j["style"] = w.style;
  j["title"] = WideToUtf8(w.title);
  return j;
}

MonitorInfo MonitorFromJson(const json& j) {
  MonitorInfo m;
  m.deviceID = j.at("deviceID").get<std::string>();
  m.dpiX = Field<std::uint32_t>(j, "dpiX");
  m.dpiY = Field<std::uint32_t>(j, "dpiY");
  m.isVirelithVD = j.at("isVirelithVD").get<bool>();
  m.monitorRect = RectField(j, "monitorRect");
  m.scaleFactor = Field<float>(j, "scaleFactor");
  m.workAreaRect = RectField(j, "workAreaRect");
  return m;
}

WindowInfo WindowFromJson(const json& j) {
  WindowInfo w;
  w.className = TextField(j, "className");
  w.dpi = Field<std::int32_t>(j, "dpi");
  w.exStyle = Field<std::uint32_t>(j, "exStyle");
  w.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(Field<std::uint64_t>(j, "hwnd")));
  w.monitorIndex = Field<std::int32_t>(j, "monitorIndex");
  w.pid = Field<std::uint32_t>(j, "pid");
  from_json(j.at("placement"), w.placement);
  w.placement.length = 0;  // set by the restore before use
  w.position = RectField(j, "position");
  w.processName = TextField(j, "processName");
  w.scaleFactor = Field<float>(j, "scaleFactor");
  w.style = Field<std::uint32_t>(j, "style");
  w.title = TextField(j, "title");
  return w;
}

}  // namespace

// What a snapshot's windows of one process share: its name, looked up once (also when there is
// none to be had), and per window class the fixed name lists' matches on class and name, which
// the forwarding filter would otherwise work out again for every window.
struct SnapshotProcess {
  std::optional<std::u16string> name;
  std::vector<std::pair<std::u16string, std::uint8_t>> listMatches;  // class name, matches
};

struct SnapshotProcesses {
  // The process's record, made (and its name looked up) for its first window.
  SnapshotProcess& Of(DWORD pid) {
    if (last && lastId == pid) return *last;
    auto [it, added] = byId.try_emplace(pid);
    if (added) it->second.name = GetProcessNameFromId(pid);
    lastId = pid;
    last = &it->second;
    return *last;
  }

  std::unordered_map<DWORD, SnapshotProcess> byId;
  // The record asked for last: the filter asks again for the same window, and windows of one
  // program often follow each other.
  DWORD lastId = 0;
  SnapshotProcess* last = nullptr;
};

namespace {

// A snapshot's window as it is taken: the forwarding filter finds the fixed lists' matches that
// the other windows of its process and class worked out, and leaves its own there for the next.
struct SnapshotWindowInfo : WindowInfo {
  std::atomic<std::uint8_t> listMatches{0};
  std::atomic<std::uint8_t>* FixedListMatches() override { return &listMatches; }
};

std::uint8_t& ListMatchesOf(SnapshotProcess& process, const std::u16string& className) {
  for (auto& [cls, matches] : process.listMatches)
    if (cls == className) return matches;
  return process.listMatches.emplace_back(className, std::uint8_t{0}).second;
}

bool IsForwardableInSnapshot(SnapshotWindowInfo& info, SnapshotProcesses& processes) {
  std::uint8_t& kept = ListMatchesOf(processes.Of(info.pid), info.className);
  info.listMatches.store(kept, std::memory_order_relaxed);
  // A snapshot's window is visible: only visible windows are taken.
  const bool forwardable = IsWindowForwardable(info, info.title, true, info.IsAltTabWindow());
  kept = info.listMatches.load(std::memory_order_relaxed);
  return forwardable;
}

struct EnumContext {
  bool onlyForwardable = false;
  std::vector<MonitorInfo> monitors;
  std::vector<WindowInfo> windows;
  SnapshotProcesses processes;
};

BOOL CALLBACK EnumWindowsFillWindowInfoProc(HWND hwnd, LPARAM lParam) {
  auto* context = reinterpret_cast<EnumContext*>(lParam);
  if (!context) {
    vlog::error("EnumWindowsFillWindowInfoProc was called without pointer to infos array");
    return FALSE;
  }
  if (!IsWindowVisible(hwnd)) return TRUE;
  SnapshotWindowInfo info;
  if (!info.Initialize(hwnd, context->monitors, &context->processes)) return TRUE;
  if (context->onlyForwardable && !IsForwardableInSnapshot(info, context->processes)) return TRUE;
  context->windows.push_back(std::move(static_cast<WindowInfo&>(info)));
  return TRUE;
}

}  // namespace

// --- Records -------------------------------------------------------------------------------------

bool WindowInfo::IsAltTabWindow() {
  DWORD cloaked = 0;
  if (DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked) >= 0 && cloaked != 0) return false;
  // Full screen decides only for a tool window: any other one is an alt-tab window anyway.
  return (exStyle & WS_EX_TOOLWINDOW) == 0 || IsWindowFullScreen(hwnd);
}

bool WindowInfo::Initialize(HWND window, const std::vector<MonitorInfo>& monitors, SnapshotProcesses* processes) {
  hwnd = window;
  if (!IsWindow(window)) return false;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  pid = processId;
  if (processes) {
    if (const auto& name = processes->Of(processId).name) processName = *name;
  } else if (auto name = GetProcessNameFromId(processId)) {
    processName = std::move(*name);
  }
  if (auto cls = GetWindowClassNameW(window)) className = std::move(*cls);
  if (auto text = GetWindowTextWithTimeout(window)) title = std::move(*text);
  placement = WINDOWPLACEMENT{};
  placement.length = sizeof(WINDOWPLACEMENT);
  if (!GetWindowPlacement(window, &placement)) {
    vlog::warn("GetWindowPlacement failed. last error: {}", SystemText(GetLastError()));
    return false;
  }
  WINDOWINFO wi{};
  wi.cbSize = sizeof wi;
  if (GetWindowInfo(window, &wi)) {
    style = wi.dwStyle;
    exStyle = wi.dwExStyle;
  }
  dpi = static_cast<std::int32_t>(GetDpiForWindow(window));
  scaleFactor = static_cast<float>(dpi / 96.0);
  const bool minimized = IsMinimizedShowCmd(placement.showCmd);
  HMONITOR monitor = nullptr;
  if (minimized) {
    position = placement.rcNormalPosition;
    monitor = MonitorFromRect(&placement.rcNormalPosition, MONITOR_DEFAULTTONEAREST);
  } else {
    GetWindowRect(window, &position);
    monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  }
  if (!monitor) {
    vlog::error("Monitor lookup failed with error code: {}", SystemText(GetLastError()));
    return false;
  }
  monitorIndex = WindowsStateRestorer::FindMonitorIndexByHandle(monitors, monitor);
  if (vlog::should_log(spdlog::level::info))  // the documents cost more than the look-ups
    vlog::info("[WindowInfo::Initialize(HWND)] [hwnd={}] isMinimized={} wp: JSON{}, position: JSON{}", Hwnd(window),
                 minimized, json(placement).dump(), json(position).dump());
  return true;
}

bool WindowInfo::Initialize(const std::shared_ptr<Window>& window, const std::vector<MonitorInfo>& monitors) {
  if (!window) return false;
  hwnd = window->Identity().hwnd;
  pid = window->GetProcessId();
  processName = window->GetProcessName();
  className = window->GetWindowClass();
  title = window->GetTitle();
  style = window->GetStyle();
  exStyle = window->GetExStyle();
  placement = WINDOWPLACEMENT{};
  placement.length = sizeof(WINDOWPLACEMENT);
  if (!GetWindowPlacement(hwnd, &placement)) {
    vlog::warn("GetWindowPlacement failed. last error: {}", SystemText(GetLastError()));
    return false;
  }
  dpi = static_cast<std::int32_t>(GetDpiForWindow(hwnd));
  scaleFactor = static_cast<float>(dpi / 96.0);
  const bool minimized = IsMinimizedShowCmd(placement.showCmd);
  HMONITOR monitor = nullptr;
  if (minimized) {
    position = placement.rcNormalPosition;
    monitor = MonitorFromRect(&placement.rcNormalPosition, MONITOR_DEFAULTTONEAREST);
  } else {
    position = window->GetWindowRect();
    monitor = window->GetMonitor();
  }
  monitorIndex = WindowsStateRestorer::FindMonitorIndexByHandle(monitors, monitor);
  if (vlog::should_log(spdlog::level::info))
    vlog::info("[WindowInfo::Initialize(Window)] [hwnd={}] isMinimized={} wp: JSON{}, position: JSON{}", Hwnd(hwnd),
                 minimized, json(placement).dump(), json(position).dump());
  return true;
}

// --- Document form -------------------------------------------------------------------------------

ordered_json LayoutToJson(const DesktopLayout& layout) {
  ordered_json doc = Object(3);
  doc["virelithWindows"] = layout.virelithWindows;
  ordered_json monitors = ordered_json::array();
  for (const auto& m : layout.monitorInfos) monitors.push_back(MonitorToJson(m));
  doc["monitorInfos"] = std::move(monitors);
  ordered_json windows = ordered_json::array();
  windows.get_ref<ordered_json::array_t&>().reserve(layout.windowInfos.size());
  for (const auto& w : layout.windowInfos) windows.push_back(WindowToJson(w));
  doc["windowInfos"] = std::move(windows);
  return doc;
}

DesktopLayout LayoutFromJson(const json& document) {
  DesktopLayout layout;
  const json& flag = document.at("virelithWindows");
  if (!flag.is_boolean())
    throw json::type_error::create(302, std::string("type must be boolean, but is ") + flag.type_name(), &flag);
  layout.virelithWindows = flag.get<bool>();
  for (const auto& m : ArrayField(document, "monitorInfos")) layout.monitorInfos.push_back(MonitorFromJson(m));
  for (const auto& w : ArrayField(document, "windowInfos")) layout.windowInfos.push_back(WindowFromJson(w));
  return layout;
}

std::string SerializeLayoutDocument(const ordered_json& document) {
  return document.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// --- Snapshot ------------------------------------------------------------------------------------

std::vector<MonitorInfo> WindowsStateRestorer::GetMonitorInfos() {
  std::vector<MonitorInfo> out;
  for (const auto& d : EnumerateMonitors()) {
    MonitorInfo m;
    m.monitor = d.monitor;
    m.monitorRect = d.monitorInfo.rcMonitor;
    m.workAreaRect = d.monitorInfo.rcWork;
    m.scaleFactor = static_cast<float>(d.scaleFactor);
    m.deviceID = d.monitorDeviceId;
    m.isVirelithVD = std::string(d.monitorDevice.DeviceID).find(kVirtualDisplayDeviceId) != std::string::npos;
    UINT x = 0, y = 0;
    if (GetDpiForMonitor(d.monitor, MDT_EFFECTIVE_DPI, &x, &y) < 0) {
      vlog::warn("Failed to get DPI. Setting to the default 96 for both x & y");
      x = 96;
      y = 96;
    }
    m.dpiX = x;
    m.dpiY = y;
    vlog::info("Returning dpiX={}, dpiY={}", m.dpiX, m.dpiY);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MonitorInfo> GetMonitorInfos() { return WindowsStateRestorer::GetMonitorInfos(); }

std::vector<WindowInfo> WindowsStateRestorer::GetDesktopWindowInfos(const std::vector<MonitorInfo>& monitors,
                                                                    bool onlyForwardable) {
  vlog::info("GetWindowsInfo");
  // Room for as many windows as the last snapshot took: the list then grows without moving them.
  static std::atomic<std::size_t> lastCount{0};
  EnumContext context{onlyForwardable, monitors, {}, {}};
  context.windows.reserve(lastCount.load(std::memory_order_relaxed));
  if (!EnumWindows(EnumWindowsFillWindowInfoProc, reinterpret_cast<LPARAM>(&context))) {
    vlog::error("EnumWindows failed, error = {}", SystemText(GetLastError()));
    return {};
  }
  lastCount.store(context.windows.size(), std::memory_order_relaxed);
  return std::move(context.windows);
}

std::vector<WindowInfo> WindowsStateRestorer::GetTrackedWindowInfos(std::vector<MonitorInfo> monitors,
                                                                    bool onlyForwardable,
                                                                    WindowManagerComponent* manager) {
  vlog::info("GetWindowManagerWindowsInfos");
  std::vector<WindowInfo> out;
  if (!manager) return out;
  manager->ForEachWindow([&](const std::shared_ptr<Window>& window) {
    if (!window || window->IsDesktop()) return;
    if (onlyForwardable && !window->IsForwardable()) return;
    WindowInfo info;
    if (info.Initialize(window, monitors)) out.push_back(std::move(info));
  });
  return out;
}

DesktopLayout WindowsStateRestorer::GetCurrentLayout(bool onlyForwardable, WindowManagerComponent* manager) {
  DesktopLayout layout;
  layout.monitorInfos = GetMonitorInfos();
  layout.windowInfos = manager ? GetTrackedWindowInfos(layout.monitorInfos, onlyForwardable, manager)
                               : GetDesktopWindowInfos(layout.monitorInfos, onlyForwardable);
  layout.virelithWindows = true;
  return layout;
}

std::u16string WindowsStateRestorer::GetVirelithLayoutFilePath() { return JoinPath(GetDataFolder(), u"VirelithLayout.json"); }
std::u16string WindowsStateRestorer::GetPreVirlithLayoutFilePath() {
  return JoinPath(GetDataFolder(), u"PreVirlithLayout.json");
}

std::int32_t WindowsStateRestorer::FindMonitorIndexByHandle(const std::vector<MonitorInfo>& monitors, HMONITOR monitor) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].monitor == monitor) return static_cast<std::int32_t>(i);
  return -1;
}

std::int32_t WindowsStateRestorer::FindMonitorIndexByDeviceId(const DesktopLayout& layout, const std::string& deviceId) {
  for (std::size_t i = 0; i < layout.monitorInfos.size(); ++i)
    if (layout.monitorInfos[i].deviceID == deviceId) return static_cast<std::int32_t>(i);
  return -1;
}

MonitorInfo WindowsStateRestorer::MonitorAt(const DesktopLayout& layout, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= layout.monitorInfos.size()) return MonitorInfo{};
  return layout.monitorInfos[static_cast<std::size_t>(index)];
}

// --- Files ---------------------------------------------------------------------------------------

bool WindowsStateRestorer::DumpLayoutToJsonFile(const std::u16string& path, const DesktopLayout& layout) {
  const std::string logged = HashForLog(WideToUtf8(path));
  vlog::info("DumpLayoutToJsonFile. file: {}", logged);
  bool ok = false;
  try {
    ok = WriteJsonFileAtomically(LayoutToJson(layout), path);
  } catch (const std::exception& e) {
    vlog::error("Failed to dump layout: {}", e.what());
  }
  if (ok) {
    vlog::info("Layout dumped successfully to {}", logged);
    return true;
  }
  vlog::error("Failed to dump layout to {}", logged);
  return false;
}

bool WindowsStateRestorer::WriteJsonFileAtomically(const ordered_json& value, const std::u16string& path) {
  return WriteTextFile(path, SerializeLayoutDocument(value));
}

bool WindowsStateRestorer::TryReadFromJsonFile(const std::u16string& path, json& value) {
  vlog::info("TryReadFromJsonFile. file: {}", HashForLog(WideToUtf8(path)));
  const std::string text = ReadTextFile(path);
  if (text.empty()) {
    vlog::warn("Nothing to restore - The JSON is empty");
    return false;
  }
  if (!json::accept(text)) {
    vlog::error("Failed to parse JSON and/or restore the layout: JSON is invalid");
    return false;
  }
  try {
    value = json::parse(text);
  } catch (const std::exception& e) {
    vlog::error("Failed to parse JSON: {}", e.what());
    return false;
  }
  return true;
}

bool WindowsStateRestorer::TryReadLayoutFromJsonFile(const std::u16string& path, DesktopLayout& layout) {
  vlog::info("TryReadLayoutFromJsonFile. file: {}", HashForLog(WideToUtf8(path)));
  json document;
  if (!TryReadFromJsonFile(path, document)) return false;
  try {
    DesktopLayout decoded = LayoutFromJson(document);
    layout = std::move(decoded);
  } catch (const std::exception& e) {
    vlog::error("Failed to restore the layout: {}", e.what());
    return false;
  }
  return true;
}

bool WindowsStateRestorer::LoadVirelithLayoutFromJsonFile(DesktopLayout& layout) {
  vlog::info("LoadVirelithLayoutFromJsonFile");
  return TryReadLayoutFromJsonFile(GetVirelithLayoutFilePath(), layout);
}

std::u16string WindowsStateRestorer::LayoutRestoreJsonPath() { return JoinPath(GetDataFolder(), u"LayoutRestore.json"); }
std::u16string WindowsStateRestorer::WindowRestoreLogPath() { return JoinPath(GetDataFolder(), u"WindowRestore.log"); }

std::string RectToLogString(const RECT& r) {
  return fmt::format("RECT[left: {}, top: {}, right: {}, bottom: {}]", r.left, r.top, r.right, r.bottom);
}
std::string PointToLogString(const POINT& p) { return fmt::format("POINT[x: {}, y: {}]", p.x, p.y); }

}  // namespace paneforge
