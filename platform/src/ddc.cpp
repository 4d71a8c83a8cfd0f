#include "w32/ddc.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "internal/brightness_internal.h"
#include "internal/display_world.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {

namespace {

namespace world = sim::display;

struct Physical {
  LUID adapter{};
  UINT32 target = 0;
};

std::mutex g_m;
std::map<std::uintptr_t, Physical>& g_handles = *new std::map<std::uintptr_t, Physical>;
std::uintptr_t g_next = 0;

// Values from their own counter, apart from the kernel handles.
HANDLE NewHandle(const Physical& p) {
  std::lock_guard<std::mutex> g(g_m);
  const std::uintptr_t v = 0xDDC0000 + 4 * ++g_next;
  g_handles[v] = p;
  return reinterpret_cast<HANDLE>(v);
}

std::optional<Physical> Lookup(HANDLE h) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == g_handles.end()) return std::nullopt;
  return it->second;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The monitor behind a live handle, or the error its call fails with.
const world::Target* TargetOf(const world::World& w, HANDLE h, DWORD& error) {
  auto p = Lookup(h);
  if (!p) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  const world::Target* t = world::FindTarget(w, p->adapter, p->target);
  if (!t || !t->available) {
    error = ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE;
    return nullptr;
  }
  if (!t->ddcBrightness) {
    error = ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED;
    return nullptr;
  }
  return t;
}

std::vector<const world::Target*> TargetsOf(const world::World& w, HMONITOR m) {
  auto view = world::MonitorByHandle(w, m);
  if (!view) return {};
  return world::TargetsOnSource(w, view->adapter, view->source);
}

}  // namespace

BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR hMonitor, LPDWORD pdwNumberOfPhysicalMonitors) {
  if (!pdwNumberOfPhysicalMonitors) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("GetNumberOfPhysicalMonitorsFromHMONITOR", hMonitor)) return Fail(*code);
  const auto w = world::Current();
  if (!world::MonitorByHandle(*w, hMonitor)) return Fail(ERROR_INVALID_MONITOR_HANDLE);
  *pdwNumberOfPhysicalMonitors = static_cast<DWORD>(TargetsOf(*w, hMonitor).size());
  return TRUE;
}

BOOL GetPhysicalMonitorsFromHMONITOR(HMONITOR hMonitor, DWORD dwPhysicalMonitorArraySize,
                                     LPPHYSICAL_MONITOR pPhysicalMonitorArray) {
  if (!pPhysicalMonitorArray) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("GetPhysicalMonitorsFromHMONITOR", hMonitor)) return Fail(*code);
  const auto w = world::Current();
  if (!world::MonitorByHandle(*w, hMonitor)) return Fail(ERROR_INVALID_MONITOR_HANDLE);
  const auto targets = TargetsOf(*w, hMonitor);
  if (dwPhysicalMonitorArraySize < targets.size()) return Fail(ERROR_INVALID_PARAMETER);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    PHYSICAL_MONITOR& out = pPhysicalMonitorArray[i];
    out = PHYSICAL_MONITOR{};
    out.hPhysicalMonitor = NewHandle({targets[i]->adapter, targets[i]->id});
    std::string name = world::FriendlyNameOf(*targets[i]);
    world::CopyWide(out.szPhysicalMonitorDescription, PHYSICAL_MONITOR_DESCRIPTION_SIZE,
                    world::Widen(name.empty() ? "Generic PnP Monitor" : name));
  }
  return TRUE;
}

BOOL DestroyPhysicalMonitors(DWORD dwPhysicalMonitorArraySize, LPPHYSICAL_MONITOR pPhysicalMonitorArray) {
  if (dwPhysicalMonitorArraySize > 0 && !pPhysicalMonitorArray) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("DestroyPhysicalMonitors", dwPhysicalMonitorArraySize)) return Fail(*code);
  bool ok = true;
  std::lock_guard<std::mutex> g(g_m);
  for (DWORD i = 0; i < dwPhysicalMonitorArraySize; ++i)
    ok &= g_handles.erase(reinterpret_cast<std::uintptr_t>(pPhysicalMonitorArray[i].hPhysicalMonitor)) == 1;
  if (!ok) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL GetMonitorBrightness(HANDLE hMonitor, LPDWORD pdwMinimumBrightness, LPDWORD pdwCurrentBrightness,
                          LPDWORD pdwMaximumBrightness) {
  if (!pdwMinimumBrightness || !pdwCurrentBrightness || !pdwMaximumBrightness) return Fail(ERROR_INVALID_PARAMETER);
  if (auto code = sim::Injected("GetMonitorBrightness", hMonitor)) return Fail(*code);
  const auto w = world::Current();
  DWORD error = 0;
  const world::Target* t = TargetOf(*w, hMonitor, error);
  if (!t) return Fail(error);
  *pdwMinimumBrightness = t->ddcMin;
  *pdwCurrentBrightness = t->brightness;
  *pdwMaximumBrightness = t->ddcMax;
  return TRUE;
}

BOOL SetMonitorBrightness(HANDLE hMonitor, DWORD dwNewBrightness) {
  if (auto code = sim::Injected("SetMonitorBrightness", hMonitor, dwNewBrightness)) return Fail(*code);
  DWORD error = 0;
  LUID adapter{};
  UINT32 target = 0;
  world::Update([&](world::World& w) {
    const world::Target* t = TargetOf(w, hMonitor, error);
    if (!t) return;
    if (dwNewBrightness < t->ddcMin || dwNewBrightness > t->ddcMax) {
      error = ERROR_INVALID_PARAMETER;
      return;
    }
    adapter = t->adapter;
    target = t->id;
    world::FindTarget(w, adapter, target)->brightness = dwNewBrightness;
  });
  if (error) return Fail(error);
  sim::brightness::RecordChange({"DDC/CI", adapter, target, dwNewBrightness});
  return TRUE;
}

namespace sim::brightness {

std::size_t LivePhysicalMonitors() {
  std::lock_guard<std::mutex> g(g_m);
  return g_handles.size();
}

}  // namespace sim::brightness
}  // namespace w32
