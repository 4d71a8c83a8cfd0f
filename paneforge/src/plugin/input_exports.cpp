// The client's input exports: injection, passthrough, keys posted to a window, the cursor and
// the touchpad gestures.
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "plugin/window_lookup.h"
#include "windows/window_helpers.h"
#include "w32/window.h"

using namespace paneforge;

extern "C" {

// The client hands the records over for the call; the injector stamps its send times in them.
PF_API bool InjectKey(const PFInjectKeyEvent* event, bool tagInjected) {
  return GuardedCall("InjectKey", EngineTest::Initialized, false, [&](Paneforge& engine) {
    if (engine.RequireInputDispatch()->IsPassthrough()) {
      vlog::debug("[InjectKey] skip: input passthrough");
      return false;
    }
    return engine.RequireInputInjector()->InjectKey(const_cast<InjectKeyEvent*>(event), tagInjected);
  });
}

PF_API bool InjectMouse(const PFInjectMouseEvent* event) {
  return GuardedCall("InjectMouse", EngineTest::Initialized, false, [&](Paneforge& engine) {
    if (engine.RequireInputDispatch()->IsPassthrough()) {
      vlog::debug("[InjectMouse] skip: input passthrough");
      return false;
    }
    return engine.RequireInputInjector()->InjectMouse(const_cast<InjectMouseEvent*>(event));
  });
}

PF_API void SetInputPassthroughMode(bool passthrough) {
  GuardedVoidCall("SetInputPassthroughMode", EngineTest::Present,
                  [&](Paneforge& engine) { engine.RequireInputDispatch()->SetPassthrough(passthrough); });
}

PF_API bool PFInjectKey(int32_t windowId, uint32_t virtualKey) {
  return WithWindow("PFInjectKey", windowId, false, [&](Window& w) {
    const w32::HWND hwnd = w.Identity().hwnd;
    // Both are always posted, so a key never stays down.
    const bool down = w32::PostMessageA(hwnd, w32::WM_KEYDOWN, virtualKey, 0) != 0;
    const bool up = w32::PostMessageA(hwnd, w32::WM_KEYUP, virtualKey, 0) != 0;
    return down && up;
  });
}

PF_API PFPoint RurGetCursorPosition(void) {
  return GuardedCall("RurGetCursorPosition", PFPoint{0, 0}, [] {
    w32::POINT p{0, 0};
    w32::GetCursorPos(&p);
    return PFPoint{p.x, p.y};
  });
}

PF_API void RurSetCursorAtVDBottomRightCorner(void) {
  GuardedVoidCall("RurSetCursorAtVDBottomRightCorner", EngineTest::Present, [](Paneforge& engine) {
    if (engine.RequireInputDispatch()->IsPassthrough()) {
      vlog::debug("[RurSetCursorAtVDBottomRightCorner] skip: input passthrough");
      return;
    }
    const w32::RECT r = engine.RequireVirtualDisplay()->MonitorRect();
    w32::SetCursorPos(r.right - 1, r.bottom - 1);
  });
}

PF_API bool PFMoveCursorToForegroundWindowCenter(void) {
  return GuardedCall("PFMoveCursorToForegroundWindowCenter", EngineTest::Initialized, false,
                     [](Paneforge&) { return CenterCursorOnWindow(w32::GetForegroundWindow()); });
}

PF_API bool PFSuppressTouchpadGestures(void) {
  return GuardedCall("PFSuppressTouchpadGestures", false, [] {
    vlog::debug("[PFSuppressTouchpadGestures]");
    return MakeDesktopStateOf(CurrentComponentFactory())->SuppressTouchpadGestures();
  });
}

PF_API bool PFRestoreTouchpadGestures(bool removeBackup) {
  return GuardedCall("PFRestoreTouchpadGestures", false, [&] {
    vlog::debug("[PFRestoreTouchpadGestures]");
    return MakeDesktopStateOf(CurrentComponentFactory())->RestoreTouchpadGestures(removeBackup);
  });
}

PF_API bool PFStartTouchpadGestureListener(PFTouchpadGestureCallback callback) {
  return GuardedCall("PFStartTouchpadGestureListener", false, [&] {
    vlog::debug("[PFStartTouchpadGestureListener]");
    EngineRef engine = AcquireEngine();
    if (!engine) return false;
    return engine->StartTouchpadGestureListener(callback);
  });
}

PF_API void PFStopTouchpadGestureListener(void) {
  GuardedVoidCall("PFStopTouchpadGestureListener", [] {
    vlog::debug("[PFStopTouchpadGestureListener]");
    EngineRef engine = AcquireEngine();
    if (engine) engine->StopTouchpadGestureListener();
  });
}

}  // extern "C"
