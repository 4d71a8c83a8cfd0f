// Window calls that need more than forwarding.
#include "w32/window.h"

#include "late_bound.h"

namespace w32 {

// Wine 8 sets the placement of its own process's windows only (FALSE, no error, for another
// process's window); Windows moves any window. There the placement is applied the way Wine does
// support across processes. Wine takes a window's normal rectangle from where it stands while
// neither minimized nor maximized, so the window is brought back to that state first (one that was
// minimized from maximized comes back maximized: two steps), moved, and only then given its show
// state; a minimized one that restores to maximized is maximized before it is minimized.
// README.md lists the difference.
BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl) {
  if (win::Forward<BOOL>(&::SetWindowPlacement, hWnd, lpwndpl)) return TRUE;
  const ::HWND hwnd = reinterpret_cast<::HWND>(hWnd);
  ::DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (!win::UnderWine() || !lpwndpl || lpwndpl->length != sizeof(WINDOWPLACEMENT) || owner == 0 ||
      owner == ::GetCurrentProcessId())
    return FALSE;
  for (int step = 0; step < 2 && (::IsIconic(hwnd) || ::IsZoomed(hwnd)); ++step) ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  const auto& r = lpwndpl->rcNormalPosition;
  ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  const UINT show = lpwndpl->showCmd;
  const bool minimize = show == SW_SHOWMINIMIZED || show == SW_MINIMIZE || show == SW_SHOWMINNOACTIVE ||
                        show == SW_FORCEMINIMIZE;
  if (minimize && (lpwndpl->flags & WPF_RESTORETOMAXIMIZED)) ::ShowWindow(hwnd, SW_SHOWMAXIMIZED);
  ::ShowWindow(hwnd, static_cast<int>(show));
  return TRUE;
}

}  // namespace w32
