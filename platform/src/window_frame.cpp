// Window frames and DPI, titles, stock cursors and icons.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/window_hooks.h"
#include "internal/window_internal.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"
#include "w32/window.h"

namespace w32 {

namespace detail {

RECT FrameOf(DWORD style, DWORD exStyle, bool menu) {
  LONG border = 0;
  if (style & WS_THICKFRAME)
    border = 8;
  else if ((style & WS_CAPTION) == WS_CAPTION || (style & WS_DLGFRAME))
    border = 3;
  else if (style & WS_BORDER)
    border = 1;
  LONG top = border;
  if ((style & WS_CAPTION) == WS_CAPTION) top += 23;
  if (menu) top += 20;
  (void)exStyle;
  return RECT{-border, -top, border, border};
}

RECT IconicRect() { return RECT{-32000, -32000, -32000 + 160, -32000 + 28}; }

RECT MaximizedRect(const RECT& normal, DWORD style, DWORD exStyle) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  HMONITOR m = MonitorFromRect(&normal, MONITOR_DEFAULTTONEAREST);
  if (!m || !GetMonitorInfoW(m, &mi)) return normal;  // no monitor to fill
  // A window with a caption and a maximize box (or an overlapped one) keeps the taskbar visible;
  // a borderless popup covers the whole monitor.
  const bool work = (style & WS_MAXIMIZEBOX) && ((style & WS_CAPTION) == WS_CAPTION || !(style & (WS_CHILD | WS_POPUP)));
  const RECT area = work ? mi.rcWork : mi.rcMonitor;
  const RECT f = FrameOf(style, exStyle, false);
  const LONG bx = -f.left, by = f.bottom;
  return RECT{area.left - bx, area.top - by, area.right + bx, area.bottom + by};
}

}  // namespace detail

BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("AdjustWindowRectEx")) {
    SetLastError(*code);
    return FALSE;
  }
  RECT f = detail::FrameOf(dwStyle, dwExStyle, bMenu != FALSE);
  lpRect->left += f.left;
  lpRect->top += f.top;
  lpRect->right += f.right;
  lpRect->bottom += f.bottom;
  return TRUE;
}

UINT GetDpiForWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (auto local = detail::LocalWindowPerMonitorDpi(hwnd); local && !*local) return USER_DEFAULT_SCREEN_DPI;
  UINT x = USER_DEFAULT_SCREEN_DPI, y = USER_DEFAULT_SCREEN_DPI;
  HMONITOR m = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (!m || GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &x, &y) < 0) return USER_DEFAULT_SCREEN_DPI;
  return x;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (auto code = sim::Injected("SetWindowTextW", hWnd)) {
    SetLastError(*code);
    return FALSE;
  }
  if (procimpl::win::IsLocalWindow(hWnd))
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
  auto e = procimpl::win::CachedEntry(reinterpret_cast<std::uintptr_t>(hWnd));
  if (!e) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::u16string text = lpString ? lpString : u"";
  nlohmann::json cmd{{"op", "settext"}, {"hwnd", reinterpret_cast<std::uintptr_t>(hWnd)}, {"text", sim::Narrow(text)}};
  if (detail::ChannelSend(e->value("pid", DWORD{0}), cmd.dump())) return TRUE;
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (!lpString || nMaxCount <= 0) return 0;
  return static_cast<int>(
      SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

BOOL UpdateWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  MSG m{};
  if (PeekMessageW(&m, hWnd, WM_PAINT, WM_PAINT, PM_NOREMOVE) && m.message == WM_PAINT)
    DispatchMessageW(&m);
  return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
  return reinterpret_cast<HCURSOR>(0x10000 + reinterpret_cast<std::uintptr_t>(name));
}


}  // namespace w32
