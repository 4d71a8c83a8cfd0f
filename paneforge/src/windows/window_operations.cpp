#include "windows/window_operations.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/text.h"
#include "kernel/message_manager.h"
#include "kernel/plugin_state.h"
#include "paneforge/ui_automation.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/com.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/uiautomation.h"
#include "w32/window.h"
#include "windows/window_helpers.h"
#include "windows/window_manager.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr UINT kMoveFlags = SWP_NOACTIVATE | SWP_NOZORDER;
// A window fitted into the virtual display is at most the display's size less this.
constexpr LONG kDisplayMargin = 200;
// The band left free below a window put at the bottom of the display.
constexpr LONG kBottomBand = 100;
// The rectangle that replaces a real maximize.
constexpr LONG kMaximizedWidth = 1920;
constexpr LONG kMaximizedHeight = 1080;
constexpr UINT kRepaintFlags = RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME;

RECT DisplayRect(Window& window) { return window.Manager()->Host().VirtualDisplay().monitorRect; }

bool Inside(const RECT& r, const RECT& d) {
  return !(r.left < d.left || r.top < d.top || r.right > d.right || r.bottom > d.bottom);
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The centring and bottom operations differ only in their texts and their target.
bool MoveInDisplay(Window& window, HDWP& deferHandle, const char* what,
                   std::optional<RECT> (*target)(const RECT&, LONG, LONG)) {
  if (g_isMock.load()) return true;
  window.WindowLog(spdlog::level::debug, "[UD] Window {} is being {}", window.Id(), what);
  const WindowState state = window.StateCopy();
  RECT r = state.windowRect;
  // A window last seen minimized stood at (-32000, -32000) in the minimized size: it comes back at
  // its last rectangle (the focus restore puts it there), whose size is the one to keep.
  if (state.showCmd == SW_SHOWMINIMIZED || state.showCmd == SW_MINIMIZE) r = window.LastRect();
  bool bottom = std::string_view(what) != "centered";
  const char* label = bottom ? "bottom" : "center";
  window.WindowLog(spdlog::level::debug, "Moving window {} to {}: {}x{} {}x{}", window.Printable(), label, r.left,
                   r.top, r.right, r.bottom);
  auto to = target(DisplayRect(window), r.right - r.left, r.bottom - r.top);
  if (!to) return false;
  window.WindowLog(spdlog::level::debug, "Moving window to {} 2: {}x{} {}x{}", label, to->left, to->top, to->right,
                   to->bottom);
  if (SameRect(*to, r)) return true;
  std::lock_guard<std::mutex> g(window.PlacementLock());
  return SetPositionAndSize(window, deferHandle, to->left, to->top, to->right - to->left, to->bottom - to->top);
}

// A batch handle DeferWindowPos gave back, or null after a failure freed the batch: the rest of
// the pass then moves at once and the pass's EndDeferWindowPos is skipped.
bool Defer(Window& window, HDWP& deferHandle, HWND after, int x, int y, int cx, int cy, UINT flags) {
  HDWP next = DeferWindowPos(deferHandle, window.Identity().hwnd, after, x, y, cx, cy, flags);
  if (!next)
    window.WindowLog(spdlog::level::warn, "DeferWindowPos failed, the batch is lost: {}",
                     FormatNativeError(GetLastError()));
  deferHandle = next;
  return next != nullptr;
}

// What the focus thread hands back; shared, so it outlives a timed-out operation.
struct FocusResult {
  std::mutex mutex;
  CondVar ready;
  std::optional<bool> value;
};

}  // namespace

std::optional<RECT> CenteredRect(const RECT& d, LONG w0, LONG h0) {
  LONG W = d.right - d.left, H = d.bottom - d.top;
  if (W - kDisplayMargin <= 0 || H - kDisplayMargin <= 0) return std::nullopt;
  LONG w = std::min(w0, W - kDisplayMargin), h = std::min(h0, H - kDisplayMargin);
  LONG left = d.left + (W - w) / 2, top = d.top + (H - h) / 2;
  return RECT{left, top, left + w, top + h};
}

std::optional<RECT> BottomBandRect(const RECT& d, LONG w0, LONG h0) {
  auto c = CenteredRect(d, w0, h0);
  if (!c) return std::nullopt;
  LONG bottom = d.bottom - kBottomBand;
  return RECT{c->left, bottom - (c->bottom - c->top), c->right, bottom};
}

bool SetPositionAndSize(Window& window, HDWP& deferHandle, std::int32_t x, std::int32_t y, std::int32_t width,
                        std::int32_t height) {
  if (g_isMock.load()) return true;
  window.WindowLog(spdlog::level::debug, "SetPositionAndSize[{}]({}, {}, {}, {}", window.Id(), x, y, width, height);
  HWND hwnd = window.Identity().hwnd;
  bool ok;
  if (deferHandle) {
    ok = Defer(window, deferHandle, nullptr, x, y, width, height, kMoveFlags);
  } else {
    PostMessageA(hwnd, WM_ENTERSIZEMOVE, 0, 0);
    ok = SetWindowPos(hwnd, nullptr, x, y, width, height, kMoveFlags) != FALSE;
    PostMessageA(hwnd, WM_EXITSIZEMOVE, 0, 0);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }
  window.WindowLog(spdlog::level::debug, "SetPositionAndSize[{}] is done", window.Id());
  return ok;
}

bool SetPosition(Window& window, HDWP& deferHandle, std::int32_t x, std::int32_t y) {
  window.WindowLog(spdlog::level::info, "SetPosition[{}]({}, {})", window.Printable(), x, y);
  if (deferHandle) return Defer(window, deferHandle, nullptr, x, y, 0, 0, kMoveFlags | SWP_NOSIZE);
  return SetWindowPos(window.Identity().hwnd, nullptr, x, y, 0, 0, kMoveFlags | SWP_NOSIZE) != FALSE;
}

bool CenterWindowVDOperation::Execute(Window& window, HDWP& deferHandle) {
  return MoveInDisplay(window, deferHandle, "centered", CenteredRect);
}

bool MoveToVDBottomOperation::Execute(Window& window, HDWP& deferHandle) {
  return MoveInDisplay(window, deferHandle, "moved to the bottom", BottomBandRect);
}

bool ResizeOperation::Execute(Window& window, HDWP&) {
  HWND hwnd = window.Identity().hwnd;
  std::lock_guard<std::mutex> g(window.PlacementLock());
  PostMessageA(hwnd, WM_ENTERSIZEMOVE, 0, 0);
  SetWindowPos(hwnd, nullptr, 0, 0, width, height, kMoveFlags | SWP_NOMOVE);
  PostMessageA(hwnd, WM_EXITSIZEMOVE, 0, 0);
  RedrawWindow(hwnd, nullptr, nullptr, kRepaintFlags);
  InvalidateRect(hwnd, nullptr, TRUE);
  return true;
}

bool MoveToPositionOperation::Execute(Window& window, HDWP& deferHandle) {
  return SetPosition(window, deferHandle, x, y);
}

bool MinimizeOperation::Execute(Window& window, HDWP&) {
  if (window.IsProcessSuspended()) {
    window.WindowLog(spdlog::level::warn, "Minimize failed, Process is suspended.");
    return true;
  }
  ShowWindowAsync(window.Identity().hwnd, SW_MINIMIZE);
  return true;
}

bool SetRestorePlacement(Window& window) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(window.Identity().hwnd, &wp)) {
    window.WindowLog(spdlog::level::err,
                     "SetRestorePlacement [{}]. Couldn't set restore placement. Window may escape VD when restored.",
                     window.Id());
    return false;
  }
  const RECT old = wp.rcNormalPosition;
  auto to = CenteredRect(DisplayRect(window), old.right - old.left, old.bottom - old.top);
  if (!to) return false;
  window.WindowLog(spdlog::level::debug, "SetRestorePlacement [{}]. update restore rect: {} => {}", window.Id(),
                   RectText(old), RectText(*to));
  wp.ptMaxPosition = POINT{0, 0};
  wp.rcNormalPosition = *to;
  return SetWindowPlacement(window.Identity().hwnd, &wp) != FALSE;
}

bool RestoreMinimizedOperation::Execute(Window& window, HDWP&) {
  if (window.IsProcessSuspended()) {
    window.WindowLog(spdlog::level::warn, "Restore minimized failed, Process is suspended.");
    return true;
  }
  std::lock_guard<std::mutex> g(window.PlacementLock());
  if (!SetRestorePlacement(window)) return false;
  ShowWindowAsync(window.Identity().hwnd, SW_RESTORE);
  FitIntermediateD3DChild(window);
  return true;
}

bool DisableWindowTopMostOperation::Execute(Window& window, HDWP&) {
  HWND hwnd = window.Identity().hwnd;
  SetLastError(0);
  LONG_PTR ex = GetWindowLongPtrA(hwnd, GWL_EXSTYLE);
  if (ex == 0) {
    if (DWORD error = GetLastError(); error != 0) {
      window.WindowLog(spdlog::level::err, "IsTopMost: Couldn't retrieve extended style for window {}. error = {}",
                       fmt::ptr(hwnd), FormatNativeError(error));
      return true;
    }
  }
  if (!(static_cast<DWORD>(ex) & WS_EX_TOPMOST)) return true;
  std::lock_guard<std::mutex> g(window.PlacementLock());
  window.WindowLog(spdlog::level::debug, "DisableTopMost[{}]", window.Id());
  if (!SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE)) {
    window.WindowLog(spdlog::level::err, "Failed to disable always on top for window {}", window.Id());
    return false;
  }
  return true;
}

HWND FindIntermediateD3DWindow(HWND window) {
  ComPtr<IUIAutomation> automation;
  {
    // Two first uses on different threads make one object.
    static std::mutex creation;
    std::lock_guard<std::mutex> g(creation);
    if (auto held = uia::Get()) held.As(&automation);
    if (!automation) {
      HRESULT init = CoInitialize(nullptr);
      bool initialised = SUCCEEDED(init);
      HRESULT made = E_FAIL;
      if (initialised)
        made = CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(automation.ReleaseAndGetAddressOf()));
      if (!initialised || FAILED(made) || !automation) {
        vlog::error("UIAutomation initialization failed\n");
        vlog::error("Failed to get IUIAutomation instance.");
        automation = nullptr;
        // Keep this thread's COM count as it was.
        if (initialised) CoUninitialize();
        return nullptr;
      }
      // The holder takes a reference of its own and uninitialises COM on this thread only.
      automation->AddRef();
      uia::Set(static_cast<IUnknown*>(automation.Get()), initialised);
    }
  }
  ComPtr<IUIAutomationElement> root;
  HRESULT hr = automation->ElementFromHandle(window, root.GetAddressOf());
  if (FAILED(hr) || !root) {
    vlog::warn("Failed to get root element from handle. HRESULT: {:#X}", static_cast<std::uint32_t>(hr));
    return nullptr;
  }
  VARIANT name{};
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"Intermediate D3D Window");
  ComPtr<IUIAutomationCondition> condition;
  hr = automation->CreatePropertyCondition(UIA_ClassNamePropertyId, name, condition.GetAddressOf());
  VariantClear(&name);
  if (FAILED(hr) || !condition) {
    vlog::warn("Failed to create property condition. HRESULT: {:#X}", static_cast<std::uint32_t>(hr));
    return nullptr;
  }
  ComPtr<IUIAutomationElement> found;
  hr = root->FindFirst(TreeScope_Descendants, condition.Get(), found.GetAddressOf());
  UIA_HWND handle = nullptr;
  if (SUCCEEDED(hr) && found && SUCCEEDED(found->get_CurrentNativeWindowHandle(&handle)) && handle)
    return static_cast<HWND>(handle);
  vlog::debug("D3D window not found");
  return nullptr;
}

void ResizeChildToClient(HWND window, HWND child) {
  RECT client{};
  GetClientRect(window, &client);
  SetWindowPos(child, nullptr, 0, 0, client.right - client.left, client.bottom - client.top, kMoveFlags);
  Sleep(50);
  RedrawWindow(window, nullptr, nullptr, kRepaintFlags);
}

void FitIntermediateD3DChild(Window& window) {
  HWND child = FindIntermediateD3DWindow(window.Identity().hwnd);
  if (!child) return;
  window.WindowLog(spdlog::level::info, "d3d adjusting window {}", window.Printable());
  ResizeChildToClient(window.Identity().hwnd, child);
}

bool BlackBorderD3DOperation::Execute(Window& window, HDWP&) {
  FitIntermediateD3DChild(window);
  return true;
}

RECT CalculateMaximizedWindowRect(Window& window) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(window.Identity().hwnd, &wp)) wp = WINDOWPLACEMENT{};
  const RECT& n = wp.rcNormalPosition;
  vlog::info("[WIN:{}] CalculateMaximizedWindowRect. rcNormalPosition: {}x{}->{}x{}", window.Id(), n.left, n.top,
               n.right, n.bottom);
  RECT d = DisplayRect(window);
  LONG x = (n.left + n.right) / 2 - kMaximizedWidth / 2, y = (n.top + n.bottom) / 2 - kMaximizedHeight / 2;
  if (x > d.right - kMaximizedWidth)
    x = d.right - kMaximizedWidth;
  else if (x < d.left + 1)
    x = d.left + 1;
  if (y > d.bottom - kMaximizedHeight)
    y = d.bottom - kMaximizedHeight;
  else if (y < d.top + 1)
    y = d.top + 1;
  RECT r{x, y, x + kMaximizedWidth, y + kMaximizedHeight};
  vlog::info("maximizedRect: {}x{}->{}x{}", r.left, r.top, r.right, r.bottom);
  return r;
}

void Restore(Window& window, const RECT& rect) {
  HWND hwnd = window.Identity().hwnd;
  if (!IsZoomed(hwnd)) return;
  window.WindowLog(spdlog::level::debug, "Restore[{}]. restorePosition = {}", window.Printable(), RectText(rect));
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  GetWindowPlacement(hwnd, &wp);
  wp.flags = WPF_ASYNCWINDOWPLACEMENT;
  wp.showCmd = SW_RESTORE;
  wp.rcNormalPosition = rect;
  wp.ptMaxPosition = POINT{0, 0};
  SetWindowPlacement(hwnd, &wp);
  for (int i = 0; i < 10 && IsZoomed(hwnd); ++i) Sleep(5);
  if (IsZoomed(hwnd)) window.WindowLog(spdlog::level::err, "Failed to restore window {}", window.Id());
}

bool VirelithMaximizeOperation::Execute(Window& window, HDWP& deferHandle) {
  if (!window.TryBeginMaximize()) return false;
  // Every way out gives the guard back, so a failure never blocks the next maximize.
  struct Release {
    Window& w;
    ~Release() { w.EndMaximize(); }
  } release{window};
  HWND hwnd = window.Identity().hwnd;
  if (!IsWindow(hwnd)) {
    window.WindowLog(spdlog::level::warn, "Window {} is not valid", window.Id());
    return false;
  }
  RECT r = CalculateMaximizedWindowRect(window);
  window.WindowLog(spdlog::level::info, "Setting Maximize window [{}] to {}x{} {}x{}", window.Printable(), r.left,
                   r.top, r.right, r.bottom);
  {
    std::lock_guard<std::mutex> g(window.PlacementLock());
    Restore(window, r);
    SetPositionAndSize(window, deferHandle, r.left, r.top, r.right - r.left, r.bottom - r.top);
    FitIntermediateD3DChild(window);
  }
  window.Manager()->Host().Send(MakeMessage(MessageKind::WindowMaximized, window.Id(),
                                          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd))));
  return true;
}

bool FocusOperation::Execute(Window& window, HDWP&) {
  HWND hwnd = window.Identity().hwnd;
  RECT last = window.LastRect();
  RECT current{};
  GetWindowRect(hwnd, &current);
  RECT stateRect = window.StateCopy().windowRect;
  window.WindowLog(spdlog::level::info, "Setting focus to window {}, {}, {}", RectText(stateRect), RectText(current),
                   RectText(last));
  if (window.IsDesktop()) return true;

  HWND root = hwnd;
  for (HWND p = GetParent(root); p; p = GetParent(root)) root = p;
  DWORD me = GetCurrentThreadId();
  DWORD rootThread = GetWindowThreadProcessId(root, nullptr);
  bool attached = rootThread != me && AttachThreadInput(me, rootThread, TRUE);

  std::lock_guard<std::mutex> placement(window.PlacementLock());
  bool wasMinimized = IsIconic(root) != FALSE;
  if (wasMinimized) {
    window.SetRestoreByFocus(true);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (GetWindowPlacement(root, &wp)) {
      window.WindowLog(spdlog::level::info, "Restoring minimized window place {} -> {} (lastSizeBeforeMinimize)",
                       RectText(wp.rcNormalPosition), RectText(last));
      wp.rcNormalPosition = last;
      wp.showCmd = SW_RESTORE;
      SetWindowPlacement(root, &wp);
    } else {
      window.WindowLog(spdlog::level::info, "Restoring minimized window async");
      ShowWindowAsync(root, SW_RESTORE);
      Sleep(10);
    }
  }

  auto result = std::make_shared<FocusResult>();
  bool started = detached::Start("Paneforge - Focus Thread", [root, hwnd, result](const StopToken&) {
    SetForegroundWindow(root);
    BringWindowToTop(root);
    SetActiveWindow(root);
    SetFocus(hwnd);
    bool focused = GetForegroundWindow() == root;
    std::lock_guard<std::mutex> g(result->mutex);
    result->value = focused;
    result->ready.notify_all();
  });
  if (!started) {
    if (attached) AttachThreadInput(me, rootThread, FALSE);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::optional<bool> focused;
  {
    std::unique_lock<std::mutex> lk(result->mutex);
    result->ready.wait_for(lk, std::chrono::seconds(2), [&] { return result->value.has_value(); });
    focused = result->value;
  }
  if (attached) AttachThreadInput(me, rootThread, FALSE);
  if (!focused) {
    window.WindowLog(spdlog::level::warn,
                     "Focus operation timed out after 2 seconds (target window may be unresponsive)");
    window.SetFocusedWindowId();
    return false;
  }
  RECT r{};
  if (!*focused && GetWindowRect(hwnd, &r)) {
    // Windows refused the foreground: a click on the window's corner gives it the input.
    ClickAtAndPutCursorBack(POINT{r.left, r.top});
  }
  if (wasMinimized && window.IsForwardable()) {
    RECT d = DisplayRect(window);
    if (!Inside(last, d)) {
      window.WindowLog(spdlog::level::warn, "Restored window's last position {} is not in VD — moving to VD center",
                       RectText(last));
      window.MoveToVDCenter();
    }
  }
  window.SetFocusedWindowId();
  return GetForegroundWindow() == root;
}

}  // namespace paneforge
