// The client's display exports: desktops, monitor ratios, the screen metrics, the companion app's
// rectangles, the virtual display's scale and taskbars, the glasses monitor and the reload switch.
#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/topology.h"
#include "paneforge/paneforge.h"
#include "plugin/guarded_call.h"
#include "plugin/window_lookup.h"
#include "virtual_display/virelith_display.h"
#include "w32/display.h"
#include "w32/window.h"

using namespace paneforge;

namespace {

std::int32_t IdOf(const std::shared_ptr<Window>& window) { return window ? window->Id() : -1; }

PFRect ToPF(const w32::RECT& r) { return PFRect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

extern "C" {

PF_API int32_t RurGetRealDesktop(void) {
  return GuardedCall("RurGetRealDesktop", EngineTest::Initialized, std::int32_t{-1},
                     [](Paneforge& engine) { return IdOf(ManagerOf(engine)->GetRealDesktop()); });
}

PF_API int32_t RurGetVirelithDisplay(void) {
  return GuardedCall("RurGetVirelithDisplay", EngineTest::Initialized, std::int32_t{-1},
                     [](Paneforge& engine) { return IdOf(ManagerOf(engine)->GetVirelithDisplayDesktop()); });
}

PF_API int32_t RurGetPrimaryDesktopMonitor(void) {
  return GuardedCall("RurGetPrimaryDesktopMonitor", EngineTest::Initialized, std::int32_t{-1},
                     [](Paneforge& engine) { return IdOf(ManagerOf(engine)->GetPrimaryDesktop()); });
}

PF_API bool RurIsVirelithDisplay(int32_t windowId) {
  return WithWindow("RurIsVirelithDisplay", windowId, false, [](Window& w) { return w.IsVirelithDisplay(); });
}

PF_API bool RurIsMainDisplay(int32_t windowId) {
  // Taken before the look-up, so also without an engine.
  const w32::HMONITOR primary = w32::MonitorFromWindow(w32::GetDesktopWindow(), w32::MONITOR_DEFAULTTOPRIMARY);
  return WithWindow("RurIsMainDisplay", windowId, false,
                    [&](Window& w) { return w.IsDesktop() && w.GetMonitor() == primary; });
}

PF_API float RurGetMonitorScalingRatio(int32_t windowId) {
  return WithWindow("RurGetMonitorScalingRatio", windowId, 0.0f, [](Window& w) { return w.GetMonitorScalingRatio(); });
}

PF_API float RurGetMonitorDPIRatio(int32_t windowId) {
  return WithWindow("RurGetMonitorDPIRatio", windowId, 0.0f, [](Window& w) {
    w32::UINT x = 0, y = 0;
    if (w32::SUCCEEDED(w32::GetDpiForMonitor(w.GetMonitor(), w32::MDT_EFFECTIVE_DPI, &x, &y)) && x != 0 && y != 0)
      return static_cast<float>(x / 96.0);
    return 0.0f;
  });
}

PF_API int32_t RurGetScreenX(void) {
  return GuardedCall("RurGetScreenX", 0, [] { return w32::GetSystemMetrics(w32::SM_XVIRTUALSCREEN); });
}

PF_API int32_t RurGetScreenY(void) {
  return GuardedCall("RurGetScreenY", 0, [] { return w32::GetSystemMetrics(w32::SM_YVIRTUALSCREEN); });
}

PF_API int32_t RurGetScreenWidth(void) {
  return GuardedCall("RurGetScreenWidth", 0, [] { return w32::GetSystemMetrics(w32::SM_CXVIRTUALSCREEN); });
}

PF_API int32_t RurGetScreenHeight(void) {
  return GuardedCall("RurGetScreenHeight", 0, [] { return w32::GetSystemMetrics(w32::SM_CYVIRTUALSCREEN); });
}

PF_API bool RurGetDesktopAppRects(DesktopAppRects* out) {
  return GuardedCall("RurGetDesktopAppRects", EngineTest::Initialized, false, [&](Paneforge& engine) {
    if (!out) return false;
    std::memset(out, 0, sizeof *out);
    out->virtualDisplayId = -1;
    out->desktopAppId = -1;
    auto manager = ManagerOf(engine);
    auto desktop = manager->GetVirelithDisplayDesktop();
    if (!desktop) return false;
    out->virtualDisplayId = desktop->Id();
    out->virtualDisplayRect = ToPF(engine.RequireVirtualDisplay()->MonitorRect());
    const std::int32_t appId = manager->DesktopAppWindowId();
    if (appId == -1) return false;
    auto app = manager->GetWindow(appId);
    const w32::HWND hwnd = app ? app->Identity().hwnd : nullptr;
    if (!hwnd || !w32::IsWindow(hwnd)) return false;
    out->desktopAppId = appId;
    w32::RECT window{};
    if (!w32::GetWindowRect(hwnd, &window)) return false;
    out->desktopAppWindowRect = ToPF(window);
    w32::RECT client{};
    if (!w32::GetClientRect(hwnd, &client)) return false;
    w32::POINT corner{client.left, client.top};
    if (!w32::ClientToScreen(hwnd, &corner)) return false;
    out->desktopAppClientRect = PFRect{corner.x, corner.y, corner.x + (client.right - client.left),
                                       corner.y + (client.bottom - client.top)};
    return true;
  });
}

PF_API void RurSetVirelithDisplayScale(int32_t percent) {
  GuardedVoidCall("RurSetVirelithDisplayScale", EngineTest::Present,
                  [&](Paneforge& engine) { engine.RequireVirtualDisplay()->SetScale(percent); });
}

PF_API int32_t PFGetVDDpi(void) {
  return GuardedCall("PFGetVDDpi", EngineTest::Initialized, std::int32_t{100}, [](Paneforge& engine) {
    return static_cast<std::int32_t>(engine.RequireVirtualDisplay()->GetScale());
  });
}

PF_API void PFShowTaskbar(bool show) {
  GuardedVoidCall("PFShowTaskbar", EngineTest::Present,
                  [&](Paneforge& engine) { engine.RequireVirtualDisplay()->ShowTaskbar(show); });
}

PF_API bool PFIsVIdorMonitorSet(bool is3D) {
  return GuardedCall("PFIsVIdorMonitorSet", false, [&] {
    vlog::debug("[PFIsVIdorMonitorSet(is3D={})] entered", is3D);
    return CheckVIdorMonitor(is3D);
  });
}

PF_API bool PFToggleVidorMonitorFreq(void) {
  return GuardedCall("PFToggleVidorMonitorFreq", false, [] {
    vlog::debug("[PFToggleGlassesFreq] entered");
    return ToggleVidorMonitorFreq();
  });
}

PF_API bool PFGetVidorMonitorRect(PFRect* out) {
  return GuardedCall("PFGetVidorMonitorRect", false, [&] {
    vlog::debug("PFGetVidorMonitorRect");
    if (!out) return false;
    w32::RECT r{out->left, out->top, out->right, out->bottom};
    const bool ok = GetVidorMonitorRect(r);
    *out = ToPF(r);
    return ok;
  });
}

PF_API void PFAllowDisplayReloadAndReapply(void) {
  vlog::debug("[PFAllowDisplayReloadAndReapply]");
  GuardedVoidCall("PFAllowDisplayReloadAndReapply", EngineTest::Present,
                  [](Paneforge& engine) { engine.RequireWindowsEventHandler()->AllowReloadAndReapply(); });
}

PF_API void PFUnregisterDisplayChangeHandler(void) {
  GuardedVoidCall("PFUnregisterDisplayChangeHandler", EngineTest::Present,
                  [](Paneforge& engine) { engine.RequireWindowsEventHandler()->Unregister(); });
}

PF_API bool RurCheckDriverVersion(const char* minimumVersion) {
  return GuardedCall("RurCheckDriverVersion", false, [&] {
    const std::string minimum = minimumVersion ? minimumVersion : "";
    return VirelithDisplay::CheckDisplayDriverVersion(minimum);
  });
}

PF_API bool PFSetupCloneExternalMonitorTopology(void) {
  return GuardedCall("PFSetupCloneExternalMonitorTopology", false, [] {
    const bool ok = SetupCloneExternalMonitorTopology();
    if (ok) {
      EngineRef engine = AcquireEngine();
      if (engine) {
        if (auto vd = engine->GetVirtualDisplay()) vd->RefreshMonitorRect();
      }
    }
    return ok;
  });
}

}  // extern "C"
