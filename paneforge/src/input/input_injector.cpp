#include "input/input_injector.h"

#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "input/driver_proxy.h"
#include "input/input_dispatcher.h"
#include "kernel/engine_host.h"
#include "virelith/support/text.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_helpers.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr std::int32_t kIgnoredKeyCode = 42;

WindowManagerComponent& RequireWindowManager(EngineHost& engine) {
  auto* wm = engine.GetWindowManager().get();
  if (!wm) throw std::runtime_error("WindowManager is uninitialized");
  return *wm;
}

// The top-level window that a click at `point` lands on; null over the bare desktop.
HWND TopLevelWindowAt(POINT point) {
  HWND hit = WindowFromPoint(point);
  if (!hit || hit == GetDesktopWindow()) return nullptr;
  HWND root = GetAncestor(hit, GA_ROOT);
  return root ? root : hit;
}

}  // namespace

InputInjector::InputInjector(EngineHost& engine, std::shared_ptr<DriverProxy> driver)
    : engine_(engine), driver_(std::move(driver)) {}

// Whether the process of the window that will take the input is elevated (UIPI would drop what
// the engine sends it). Asked after the target came forward, so an elevated program that was in
// front before does not refuse input meant for a normal window.
bool InputInjector::ProcessIsElevated(HWND window) {
  if (!window) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return ProcessIsElevated(pid);
}

bool InputInjector::ProcessIsElevated(DWORD pid) {
  const DWORD self = GetCurrentProcessId();
  if (pid == 0 || pid == self) return false;
  auto r = elevation_.Query(self, pid);
  return r.valid && r.value;
}

bool InputInjector::SecureDesktopUp() {
  auto secure = engine_.GetSecureDesktopMonitor();
  if (secure && secure->IsActive()) {
    vlog::debug("[InputInjector] skip: secure desktop or elevated foreground");
    return true;
  }
  return false;
}

bool InputInjector::TargetRefused(HWND target) { return Refused(ProcessIsElevated(target)); }

bool InputInjector::Refused(bool elevated) {
  if (!elevated) return false;
  vlog::debug("[InputInjector] skip: secure desktop or elevated foreground");
  return true;
}

bool InputInjector::IsButtonAction(std::int32_t action) {
  switch (action) {
    case kMouseActionLeftDown: case kMouseActionLeftUp: case kMouseActionRightDown: case kMouseActionRightUp:
    case kMouseActionMiddleDown: case kMouseActionMiddleUp: case kMouseActionXDown: case kMouseActionXUp:
      return true;
    default:
      return false;
  }
}

INPUT InputInjector::KeyInputFromHookData(DWORD vk, DWORD scan, DWORD flags, DWORD time, ULONG_PTR extraInfo) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<WORD>(vk);
  in.ki.wScan = static_cast<WORD>(scan);
  DWORD f = 0;
  if (scan != 0) f |= KEYEVENTF_SCANCODE;
  if (flags & LLKHF_UP) f |= KEYEVENTF_KEYUP;
  if ((flags & LLKHF_EXTENDED) && vk != VK_LSHIFT && vk != VK_RSHIFT) f |= KEYEVENTF_EXTENDEDKEY;
  in.ki.dwFlags = f;
  in.ki.time = time;
  in.ki.dwExtraInfo = extraInfo;
  return in;
}

bool InputInjector::SendInputs(UINT count, INPUT* inputs) {
  UINT sent = SendInput(count, inputs, sizeof(INPUT));
  if (sent < count) {
    vlog::error("Failed to send inputs. {}", FormatNativeError(GetLastError()));
    return false;
  }
  return true;
}

HWND InputInjector::FocusKeyTarget(std::int32_t targetId) {
  if (targetId > 0) keyTarget_ = targetId;
  if (keyTarget_ == -1) return nullptr;
  auto window = RequireWindowManager(engine_).GetWindow(keyTarget_);
  if (!window) {
    vlog::warn("No entity found for id {} while injecting keyboard, continuing to key injection", keyTarget_);
    return nullptr;
  }
  if (!window->SetForegroundForInput(true))
    vlog::warn("Failed to focus window id {} continuing to key injection", keyTarget_);
  // A desktop cannot come forward: its keys go to whatever is in front.
  return window->IsDesktop() ? nullptr : window->Identity().hwnd;
}

bool InputInjector::InjectKey(InjectKeyEvent* event, bool mark) {
  if (!event) {
    vlog::error("Null key event");
    return false;
  }
  if (event->keyCode == kIgnoredKeyCode) return false;
  if (SecureDesktopUp()) return false;
  HWND target = FocusKeyTarget(event->inputEvent.targetId);
  // Without a known target the key goes to whatever is in front.
  if (TargetRefused(target ? target : GetForegroundWindow())) return false;
  if (mark) event->extraInfo = kInjectedInputMarker;
  event->inputEvent.eventTime.spatial_interaction = NowMicrosSince1970();
  bool ok;
  if (driver_) {
    ok = driver_->InjectKeyboardInput(*event);
  } else {
    INPUT in = KeyInputFromHookData(static_cast<DWORD>(event->origVkCode), static_cast<DWORD>(event->origScanCode),
                                    static_cast<DWORD>(event->origFlags), 0, static_cast<ULONG_PTR>(event->extraInfo));
    ok = SendInputs(1, &in);
  }
  event->inputEvent.eventTime.injection = NowMicrosSince1970();
  return ok;
}

bool InputInjector::MoveMouseAbsolute(const InjectMouseEvent& event, POINT point) {
  if (driver_) return driver_->InjectMouseInput(event, point, 0);
  int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  // The mapping divides by the size less one.
  if (width > 1 && height > 1) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = static_cast<LONG>((point.x - left) * 65535.0 / (width - 1));
    in.mi.dy = static_cast<LONG>((point.y - top) * 65535.0 / (height - 1));
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
    in.mi.dwExtraInfo = kInjectedInputMarker;
    if (SendInput(1, &in, sizeof in) == 1) return true;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  vlog::error("Failed to inject mouse move to x={}, y={}. {}", point.x, point.y, FormatNativeError(GetLastError()));
  return false;
}

bool InputInjector::InjectMouse(InjectMouseEvent* event) {
  if (!event) {
    vlog::error("[InputInjector::InjectMouse] Null mouse event");
    return false;
  }
  if (SecureDesktopUp()) return false;
  auto& wm = RequireWindowManager(engine_);
  auto target = wm.GetWindow(event->inputEvent.targetId);
  if (!target) {
    vlog::error("[InputInjector::InjectMouse] No entity found for id {}", event->inputEvent.targetId);
    return false;
  }
  const std::int32_t action = event->inputEvent.action;
  bool button = IsButtonAction(action);
  const bool desktop = target->IsDesktop();
  if (!target->SetForegroundForInput(button) && !desktop) return false;
  // A desktop's input is judged at its point below, once that is known.
  if (!desktop && TargetRefused(target->Identity().hwnd)) return false;
  target->Update(false);

  RECT rect;
  auto vd = target->IsDesktop() ? engine_.GetVirtualDisplay() : nullptr;
  if (target->IsDesktop() && !vd) throw std::runtime_error("VirelithDisplay is uninitialized");
  if (vd && vd->Configured()) {
    rect = vd->MonitorRect();
  } else {
    rect = target->GetWindowRect();
    float ratio = target->GetMonitorScalingRatio();
    rect.right = static_cast<LONG>(rect.left + (rect.right - rect.left) * ratio);
    rect.bottom = static_cast<LONG>(rect.top + (rect.bottom - rect.top) * ratio);
  }
  POINT point = target->RelativePointToScreenClampedToVD(rect, event->x, event->y);

  bool inside = false;
  std::int32_t appId = wm.DesktopAppWindowId();
  auto primary = appId != -1 ? wm.GetPrimaryDesktop() : nullptr;
  auto app = (appId != -1 && primary) ? wm.GetWindow(appId) : nullptr;
  if (app) {
    HWND appHwnd = app->Identity().hwnd;
    POINT client = point;
    ScreenToClient(appHwnd, &client);
    auto state = app->StateCopy();
    const RECT& appRect = state.windowRect;
    LONG width = state.clientRect.right - state.clientRect.left;
    LONG height = state.clientRect.bottom - state.clientRect.top;
    bool inRect = point.x >= appRect.left && point.x < appRect.right && point.y >= appRect.top && point.y < appRect.bottom;
    bool inClient = client.x >= 0 && client.x < width && client.y >= 0 && client.y < height;
    if (action == kMouseActionLeftDown && inRect && !inClient) {
      vlog::info("[InputInjector::InjectMouse] Clicking on desktop app frame {}", static_cast<const void*>(appHwnd));
      frameDrag_ = true;
    } else if (action == kMouseActionLeftUp) {
      frameDrag_ = false;
    }
    if (!frameDrag_ && width > 0 && height > 0 && inClient) {
      float normX = std::clamp(static_cast<float>(client.x) / static_cast<float>(width), 0.0f, 1.0f);
      float normY = std::clamp(static_cast<float>(client.y) / static_cast<float>(height), 0.0f, 1.0f);
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      HMONITOR monitor = MonitorFromWindow(primary->Identity().hwnd, MONITOR_DEFAULTTONEAREST);
      if (GetMonitorInfoA(monitor, &mi)) {
        const RECT& m = mi.rcMonitor;
        POINT scaled{m.left + static_cast<LONG>((m.right - m.left - 1) * normX + 0.5f),
                     m.top + static_cast<LONG>((m.bottom - m.top - 1) * normY + 0.5f)};
        if (!cursorInDesktopApp_)
          vlog::info(
              "[InputInjector::InjectMouse] cursorInDesktopApp transition: normX={:.3f} normY={:.3f} "
              "primaryRect=({},{},{},{}) scaled=({},{})",
              normX, normY, m.left, m.top, m.right, m.bottom, scaled.x, scaled.y);
        point = scaled;
        inside = true;
      } else {
        vlog::warn("[InputInjector::InjectMouse] Failed to get primary monitor rect; skipping desktop-app remap");
      }
    }
  } else {
    frameDrag_ = false;
  }
  cursorInDesktopApp_ = inside;

  // A desktop cannot come forward: its input lands on the top-level window under the point, or on
  // the desktop itself where there is none; what is in front elsewhere does not take it.
  if (desktop) {
    HWND at = TopLevelWindowAt(point);
    if (Refused(at ? ProcessIsElevated(at) : ProcessIsElevated(static_cast<DWORD>(target->Identity().processId))))
      return false;
  }
  if (button) keyTarget_ = target->Id();

  if ((action == kMouseActionRightDown || action == kMouseActionRightUp) && !inside) {
    // The desktop's icon list takes right clicks as its own context menu.
    auto cls = GetWindowClassNameA(WindowFromPoint(point));
    if (cls && *cls == "SysListView32") return false;
  }

  event->inputEvent.eventTime.spatial_interaction = NowMicrosSince1970();
  bool ok;
  if (action == kMouseActionMove) {
    ok = MoveMouseAbsolute(*event, point);
  } else {
    int wheel = action == kMouseActionHWheel ? static_cast<int>(event->x * 120)
                : action == kMouseActionWheel ? static_cast<int>(event->y * 120)
                                              : 0;
    if (driver_) {
      ok = driver_->InjectMouseInput(*event, point, wheel);
    } else {
      INPUT in{};
      in.type = INPUT_MOUSE;
      in.mi.dx = point.x;
      in.mi.dy = point.y;
      in.mi.mouseData = static_cast<DWORD>(wheel);
      in.mi.dwFlags = static_cast<DWORD>(action);
      in.mi.dwExtraInfo = kInjectedInputMarker;
      ok = SendInputs(1, &in);
    }
  }
  event->inputEvent.eventTime.injection = NowMicrosSince1970();
  return ok;
}

}  // namespace paneforge
