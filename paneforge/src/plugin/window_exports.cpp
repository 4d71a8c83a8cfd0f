// The client's per-window exports: look-ups, properties, capture control and queued operations.
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "paneforge/paneforge.h"
#include "plugin/guarded_call.h"
#include "plugin/window_lookup.h"
#include "virelith/support/text.h"
#include "windows/icon_texture.h"
#include "windows/window.h"
#include "windows/window_helpers.h"
#include "windows/window_manager.h"
#include "windows/window_operations.h"
#include "w32/display.h"
#include "w32/icon.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace paneforge {
namespace {

PFBstr EmptyBstr() { return w32::SysAllocString(u""); }

PFBstr TextOf(const char* name, std::int32_t windowId, std::u16string (*read)(Window&)) noexcept {
  PFBstr text = WithWindow(name, windowId, static_cast<PFBstr>(nullptr), [&](Window& window) {
    return Utf8ToBstr(WideToUtf8(read(window)).c_str());
  });
  return text ? text : EmptyBstr();
}

template <class Slot, class Fn>
void SetOrClear(Slot& slot, Fn* callback) {
  if (callback) {
    slot.Set(callback);
  } else {
    slot.Clear();
  }
}

}  // namespace
}  // namespace paneforge

using namespace paneforge;
using BSTR = PFBstr;

extern "C" {

// Finding windows.

PF_API bool RurCheckWindowExistence(int32_t windowId) {
  return GuardedCall("RurCheckWindowExistence", EngineTest::Initialized, false,
                     [&](Paneforge& engine) { return ManagerOf(engine)->GetWindow(windowId) != nullptr; });
}

PF_API int32_t RurGetFocusedWindow(void) {
  return GuardedCall("RurGetFocusedWindow", EngineTest::Initialized, -1, [](Paneforge& engine) {
    w32::HWND foreground = w32::GetForegroundWindow();
    std::int32_t found = -1;
    ManagerOf(engine)->ForEachWindow([&](const std::shared_ptr<Window>& w) {
      if (found == -1 && w->Identity().hwnd == foreground) found = w->Id();
    });
    return found;
  });
}

PF_API int32_t RurGetWindowIdFromPoint(int32_t x, int32_t y) {
  return GuardedCall("RurGetWindowIdFromPoint", EngineTest::Initialized, -1, [&](Paneforge& engine) {
    auto w = ManagerOf(engine)->GetWindowFromPoint(w32::POINT{x, y});
    return w ? w->Id() : -1;
  });
}

PF_API int32_t RurGetWindowIdUnderCursor(void) {
  return GuardedCall("RurGetWindowIdUnderCursor", EngineTest::Initialized, -1, [](Paneforge& engine) {
    auto w = ManagerOf(engine)->WindowUnderCursor();
    return w ? w->Id() : -1;
  });
}

PF_API int32_t RurGetExclusiveWindow(const char* className) {
  return GuardedCall("RurGetExclusiveWindow", EngineTest::Initialized, -1, [&](Paneforge& engine) {
    auto manager = ManagerOf(engine);
    const std::u16string wanted = Utf8ToWide(className ? className : "");
    std::int32_t found = -1;
    manager->ForEachWindow([&](const std::shared_ptr<Window>& w) {
      if (found == -1 && w->GetWindowClass() == wanted) found = w->Id();
    });
    return found;
  });
}

// Identity and text.

PF_API int32_t RurGetWindowParentId(int32_t windowId) {
  return WithWindow("RurGetWindowParentId", windowId, -1, [](Window& w) { return w.ParentId(); });
}

PF_API PFHandle RurGetWindowHandle(int32_t windowId) {
  return WithWindow("RurGetWindowHandle", windowId, PFHandle{nullptr},
                    [](Window& w) -> PFHandle { return w.Identity().hwnd; });
}

PF_API PFHandle RurGetWindowOwnerHandle(int32_t windowId) {
  return WithWindow("RurGetWindowOwnerHandle", windowId, PFHandle{nullptr},
                    [](Window& w) -> PFHandle { return w.Identity().owner; });
}

PF_API PFHandle RurGetWindowParentHandle(int32_t windowId) {
  return WithWindow("RurGetWindowParentHandle", windowId, PFHandle{nullptr},
                    [](Window& w) -> PFHandle { return w.ParentHwnd(); });
}

PF_API PFHandle RurGetWindowInstance(int32_t windowId) {
  return WithWindow("RurGetWindowInstance", windowId, PFHandle{nullptr},
                    [](Window& w) -> PFHandle { return w.Identity().hInstance; });
}

PF_API int32_t RurGetWindowProcessId(int32_t windowId) {
  return WithWindow("RurGetWindowProcessId", windowId, -1,
                    [](Window& w) { return static_cast<std::int32_t>(w.GetProcessId()); });
}

PF_API int32_t RurGetWindowThreadId(int32_t windowId) {
  return WithWindow("RurGetWindowThreadId", windowId, -1,
                    [](Window& w) { return static_cast<std::int32_t>(w.Identity().threadId); });
}

PF_API BSTR RurGetWindowTitle(int32_t windowId) {
  return TextOf("RurGetWindowTitle", windowId, [](Window& w) { return w.GetTitle(); });
}

PF_API BSTR RurGetWindowClassName(int32_t windowId) {
  return TextOf("RurGetWindowClassName", windowId, [](Window& w) { return w.GetWindowClass(); });
}

PF_API BSTR RurGetWindowProcessName(int32_t windowId) {
  return TextOf("RurGetWindowProcessName", windowId, [](Window& w) { return w.GetProcessName(); });
}

PF_API uint32_t RurGetWindowStyleFlag(int32_t windowId) {
  return WithWindow("RurGetWindowStyleFlag", windowId, 0u, [](Window& w) { return w.GetStyle(); });
}

PF_API uint32_t RurGetWindowExtendedStyleFlag(int32_t windowId) {
  return WithWindow("RurGetWindowExtendedStyleFlag", windowId, 0u, [](Window& w) { return w.GetExStyle(); });
}

PF_API BSTR RurDumpWindowJSON(int32_t windowId) {
  // Raw titles: only log lines hash them.
  BSTR text = WithWindow("RurDumpWindowJSON", windowId, static_cast<BSTR>(nullptr), [](Window& w) {
    return Utf8ToBstr(w.ToJson().dump(-1, ' ', true).c_str());
  });
  return text ? text : EmptyBstr();
}

// State.

PF_API int32_t RurGetWindowX(int32_t windowId) {
  return WithWindow("RurGetWindowX", windowId, 0, [](Window& w) { return w.GetWindowRect().left; });
}

PF_API int32_t RurGetWindowY(int32_t windowId) {
  return WithWindow("RurGetWindowY", windowId, 0, [](Window& w) { return w.GetWindowRect().top; });
}

PF_API int32_t RurGetWindowWidth(int32_t windowId) {
  return WithWindow("RurGetWindowWidth", windowId, 0, [](Window& w) {
    w32::RECT r = w.GetWindowRect();
    return r.right - r.left;
  });
}

PF_API int32_t RurGetWindowHeight(int32_t windowId) {
  return WithWindow("RurGetWindowHeight", windowId, 0, [](Window& w) {
    w32::RECT r = w.GetWindowRect();
    return r.bottom - r.top;
  });
}

PF_API PFRect RurGetWindowRect(int32_t windowId) {
  return WithWindow("RurGetWindowRect", windowId, PFRect{0, 0, 0, 0}, [](Window& w) {
    w32::RECT r = w.GetWindowRect();
    return PFRect{r.left, r.top, r.right, r.bottom};
  });
}

PF_API int32_t RurGetWindowShowState(int32_t windowId) {
  return WithWindow("RurGetWindowShowState", windowId, 0,
                    [](Window& w) { return static_cast<std::int32_t>(w.StateCopy().showCmd); });
}

PF_API int32_t RurGetWindowZOrder(int32_t windowId) {
  return WithWindow("RurGetWindowZOrder", windowId, 0, [](Window& w) { return w.StateCopy().zOrder; });
}

#define PF_WINDOW_BOOL(name, expr) \
  PF_API bool name(int32_t windowId) { return WithWindow(#name, windowId, false, [](Window& w) { return expr; }); }

PF_WINDOW_BOOL(RurIsWindow, w32::IsWindow(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowVisible, w.IsVisible())
PF_WINDOW_BOOL(RurIsWindowEnabled, w32::IsWindowEnabled(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowUnicode, w32::IsWindowUnicode(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowZoomed, w32::IsZoomed(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowIconic, w32::IsIconic(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowHungUp, w32::IsHungAppWindow(w.Identity().hwnd) > 0)
PF_WINDOW_BOOL(RurIsWindowTouchable, w32::IsTouchWindow(w.Identity().hwnd, nullptr) > 0)
PF_WINDOW_BOOL(RurIsWindowSuspended, w.IsProcessSuspended())
PF_WINDOW_BOOL(RurIsWindowApplicationFrameWindow, w.Identity().isApplicationFrameWindow > 0)
PF_WINDOW_BOOL(RurIsWindowUWP, IsUWP(w.GetProcessId()))
PF_WINDOW_BOOL(RurIsWindowCloaked, w.IsCloaked())
PF_WINDOW_BOOL(RurIsWindowUtility, w.IsUtility())
PF_WINDOW_BOOL(RurIsWindowFullframe, w.IsFullFrame())
PF_WINDOW_BOOL(RurIsAltTabWindow, w.IsAltTabWindow())
PF_WINDOW_BOOL(RurIsDesktop, w.IsDesktop())
PF_WINDOW_BOOL(RurIsWindowInVD, w.IsInVD())
PF_WINDOW_BOOL(RurIsVirelithWindow, w.IsForwardable())
PF_WINDOW_BOOL(RurShouldTraceWindow, w.Traced())
PF_WINDOW_BOOL(RurWindowHasCaptureSession, !w.Session()->IsNull())
PF_WINDOW_BOOL(RurGetWindowCursorCaptured, w.Session()->IsCursorCaptured())
PF_WINDOW_BOOL(RurGetWindowBorderRequired, w.Session()->IsBorderRequired())

#undef PF_WINDOW_BOOL

// Capture control.

PF_API bool RurWindowCreateCapture(int32_t windowId) {
  auto api = GetRenderAPI();
  if (!api) {
    vlog::warn("s_renderAPI is not yet initialized");
    return false;
  }
  return WithWindow("RurWindowCreateCapture", windowId, false,
                    [&](Window& w) { return w.CreateCapture(api->GetDevice()); });
}

PF_API void RurWindowStartCapture(int32_t windowId, bool detectStall) {
  WithWindowVoid("RurWindowStartCapture", windowId, [&](Window& w) { w.StartCapture(detectStall); });
}

PF_API void RurWindowPauseCapture(int32_t windowId) {
  WithWindowVoid("RurWindowPauseCapture", windowId, [](Window& w) { w.Session()->PauseCapture(); });
}

PF_API void RurWindowResumeCapture(int32_t windowId) {
  WithWindowVoid("RurWindowResumeCapture", windowId, [](Window& w) { w.Session()->ResumeCapture(); });
}

PF_API void RurWindowStopCapture(int32_t windowId) {
  WithWindowVoid("RurWindowStopCapture", windowId, [](Window& w) { w.StopCapture(); });
}

// True, not false, when no window answers: the client has always read it so.
PF_API bool RurWindowIsCaptureSessionGDI(int32_t windowId) {
  return WithWindow("RurWindowIsCaptureSessionGDI", windowId, true,
                    [](Window& w) { return w.Session()->TypeName() == "GDI"; });
}

PF_API bool RurWindowIsCaptureSessionWGC(int32_t windowId) {
  return WithWindow("RurWindowIsCaptureSessionWGC", windowId, true,
                    [](Window& w) { return w.Session()->TypeName() == "WGC"; });
}

PF_API void RurSetWindowTexturePtr(int32_t windowId, void* texture) {
  WithWindowVoid("RurSetWindowTexturePtr", windowId, [&](Window& w) {
    w.Session()->SetTargetTexture(static_cast<w32::ID3D11Texture2D*>(texture));
  });
}

PF_API uint64_t RurGetWindowTextureState(int32_t windowId) {
  return GuardedCall("RurGetWindowTextureState", EngineTest::Initialized, std::uint64_t{0}, [&](Paneforge&) {
    return WithWindow("RurGetWindowTextureState", windowId, std::uint64_t{0}, [](Window& w) {
      auto session = w.Session();
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(session->Height())) << 32) |
             static_cast<std::uint32_t>(session->Width());
    });
  });
}

PF_API int32_t RurGetWindowTextureWidth(int32_t windowId) {
  return WithWindow("RurGetWindowTextureWidth", windowId, 0, [](Window& w) { return w.Session()->Width(); });
}

PF_API int32_t RurGetWindowTextureHeight(int32_t windowId) {
  return WithWindow("RurGetWindowTextureHeight", windowId, 0, [](Window& w) { return w.Session()->Height(); });
}

PF_API uint32_t RurGetWindowPixel(int32_t windowId, int32_t x, int32_t y) {
  return WithWindow("RurGetWindowPixel", windowId, 0u, [&](Window& w) { return w.Session()->GetPixel(x, y); });
}

PF_API bool RurGetWindowPixels(int32_t windowId, uint8_t* out, int32_t x, int32_t y, int32_t width, int32_t height) {
  return WithWindow("RurGetWindowPixels", windowId, false,
                    [&](Window& w) { return w.Session()->GetPixels(out, x, y, width, height); });
}

PF_API void RurSetWindowCursorCaptured(int32_t windowId, bool captured) {
  WithWindowVoid("RurSetWindowCursorCaptured", windowId,
                 [&](Window& w) { w.Session()->SetIsCursorCaptured(captured); });
}

PF_API void RurSetWindowBorderRequired(int32_t windowId, bool required) {
  WithWindowVoid("RurSetWindowBorderRequired", windowId,
                 [&](Window& w) { w.Session()->SetIsBorderRequired(required); });
}

PF_API void RurSetWindowMaxSizeLimits(int32_t windowId, int32_t maxWidth, int32_t maxHeight) {
  WithWindowVoid("RurSetWindowMaxSizeLimits", windowId, [&](Window& w) {
    w.SetMaxSizeLimits(static_cast<std::uint32_t>(maxWidth), static_cast<std::uint32_t>(maxHeight));
  });
}

PF_API void RurSetWindowDisplaySizeLimits(int32_t windowId, bool limitToDisplay) {
  WithWindowVoid("RurSetWindowDisplaySizeLimits", windowId, [&](Window& w) {
    std::int32_t maxWidth = 0;
    std::int32_t maxHeight = 0;
    if (limitToDisplay) {
      VirtualDisplayInfo vd;
      try {
        vd = w.Manager()->Host().VirtualDisplay();
      } catch (const std::runtime_error&) {
        return;  // no virtual display: the limits stay
      }
      maxWidth = vd.monitorRect.right - vd.monitorRect.left - 200;
      maxHeight = vd.monitorRect.bottom - vd.monitorRect.top - 200;
    }
    w.SetMaxSizeLimits(static_cast<std::uint32_t>(maxWidth), static_cast<std::uint32_t>(maxHeight));
  });
}

PF_API void RurForceWindowUpdateInDisplay(int32_t windowId) {
  WithWindowVoid("RurForceWindowUpdateInDisplay", windowId, [](Window& w) { (void)w.UpdateInDisplay(); });
}

PF_API void RurSetWaitForUpdate(int32_t windowId, bool wait) {
  WithWindowVoid("RurSetWaitForUpdate", windowId, [&](Window& w) { w.SetWaitForUpdate(wait); });
}

PF_API const int32_t* RurGetWindowCaptureMetrics(int32_t windowId) {
  return WithWindow("RurGetWindowCaptureMetrics", windowId, static_cast<const int32_t*>(nullptr), [](Window& w) {
    return reinterpret_cast<const int32_t*>(w.Session()->Metrics());
  });
}

// Icons.

PF_API void RurRequestCaptureIcon(int32_t windowId) {
  GuardedVoidCall("RurRequestCaptureIcon", EngineTest::Present,
                  [&](Paneforge& engine) { ManagerOf(engine)->RequestCaptureIcon(windowId); });
}

PF_API int32_t RurGetWindowIconWidth(int32_t windowId) {
  return WithWindow("RurGetWindowIconWidth", windowId, 0, [](Window& w) {
    std::int32_t width = w.Icon()->Width();
    return width == 0 ? w32::GetSystemMetrics(w32::SM_CXICON) : width;
  });
}

PF_API int32_t RurGetWindowIconHeight(int32_t windowId) {
  return WithWindow("RurGetWindowIconHeight", windowId, 0, [](Window& w) {
    std::int32_t height = w.Icon()->Height();
    return height == 0 ? w32::GetSystemMetrics(w32::SM_CYICON) : height;
  });
}

PF_API void* RurGetWindowIconTexturePtr(int32_t windowId) {
  return WithWindow("RurGetWindowIconTexturePtr", windowId, static_cast<void*>(nullptr),
                    [](Window& w) -> void* { return w.Icon()->ClientTexture(); });
}

PF_API void RurSetWindowIconTexturePtr(int32_t windowId, void* texture) {
  WithWindowVoid("RurSetWindowIconTexturePtr", windowId, [&](Window& w) {
    w.Manager()->SetWindowIconTexture(w.Id(), static_cast<w32::ID3D11Texture2D*>(texture));
  });
}

// Power callbacks: plain pointers, no engine needed.

PF_API void PFSetPowerSuspendCallback(void (*callback)(void)) {
  GuardedVoidCall("PFSetPowerSuspendCallback", [&] { SetOrClear(GetClientCallbacks().powerSuspend, callback); });
}

PF_API void PFSetPowerResumeCallback(void (*callback)(void)) {
  GuardedVoidCall("PFSetPowerResumeCallback", [&] { SetOrClear(GetClientCallbacks().powerResume, callback); });
}

// Window operations.

PF_API bool RurWindowFocus(int32_t windowId) {
  vlog::debug("got RurWindowFocus {}", windowId);
  return WithWindow("RurWindowFocus", windowId, false, [](Window& w) {
    w.Enqueue<FocusOperation>();
    return true;
  });
}

PF_API void RurWindowMinimize(int32_t windowId) {
  WithWindowVoid("RurWindowMinimize", windowId, [](Window& w) { w.Enqueue<MinimizeOperation>(); });
}

PF_API void RurWindowRestoreMinimized(int32_t windowId) {
  WithWindowVoid("RurWindowRestoreMinimized", windowId, [](Window& w) { w.Enqueue<RestoreMinimizedOperation>(); });
}

PF_API void RurWindowSetSize(int32_t windowId, int32_t width, int32_t height) {
  WithWindowVoid("RurWindowSetSize", windowId, [&](Window& w) {
    if (g_isMock.load()) return;
    w.WindowLog(spdlog::level::debug, "SetSize[{}]({}, {}", w.Id(), width, height);
    w.Enqueue<ResizeOperation>(width, height);
  });
}

PF_API void RurDisableWindowTopMost(int32_t windowId) {
  WithWindowVoid("RurDisableWindowTopMost", windowId, [](Window& w) {
    if (!w.IsDesktop()) w.Enqueue<DisableWindowTopMostOperation>();
  });
}

PF_API bool RurMoveWindowToVirelithDisplayCenter(int32_t windowId) {
  auto window = FindWindow(windowId);
  if (!window) {
    vlog::warn("RurMoveWindowToVirelithDisplayCenter: Couldn't find window with id {}", windowId);
    return false;
  }
  return GuardedCall("RurMoveWindowToVirelithDisplayCenter", false, [&] {
    window->MoveToVDCenter();
    return true;
  });
}

PF_API void RurWindowClose(int32_t windowId) {
  WithWindowVoid("RurWindowClose", windowId, [](Window& w) { WindowManager::ForceCloseWindow(w.Identity().hwnd); });
}

PF_API void RurDesktopAppWindowClose(void) {
  GuardedCall("RurDesktopAppWindowClose", 0, [] {
    EngineRef engine = AcquireEngine();
    if (!engine) return 0;
    auto manager = engine->GetWindowManager();
    if (!manager) return 0;
    std::int32_t id = manager->DesktopAppWindowId();
    if (id == -1) return 0;
    if (auto w = manager->GetWindow(id)) WindowManager::ForceCloseWindow(w->Identity().hwnd);
    return 0;
  });
}

PF_API bool RurProcessWindowOperationsQeueue(int32_t windowId) {
  return WithWindow("RurProcessWindowOperationsQeueue", windowId, false, [](Window& w) {
    w32::HDWP deferHandle = nullptr;
    return w.ProcessOperationsQueue(deferHandle);
  });
}

PF_API void PFSpreadWindows(void) {
  GuardedVoidCall("PFSpreadWindows", EngineTest::Present, [](Paneforge& engine) { ManagerOf(engine)->SpreadWindows(true); });
}

}  // extern "C"
