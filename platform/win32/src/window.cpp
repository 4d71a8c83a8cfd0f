// Window calls that need more than forwarding.
#include "w32/window.h"

#include "late_bound.h"

namespace w32 {

// Wine 8 sets the placement of its own process's windows only (FALSE, no error, for another
// process's window); Windows moves any window. There the normal position and the show state are
// applied the way Wine does support across processes. README.md lists the difference.
BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl) {
  if (win::Forward<BOOL>(&::SetWindowPlacement, hWnd, lpwndpl)) return TRUE;
  const ::HWND hwnd = reinterpret_cast<::HWND>(hWnd);
  ::DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (!win::UnderWine() || !lpwndpl || lpwndpl->length != sizeof(WINDOWPLACEMENT) || owner == 0 ||
      owner == ::GetCurrentProcessId())
    return FALSE;
  const auto& r = lpwndpl->rcNormalPosition;
  ::ShowWindow(hwnd, static_cast<int>(lpwndpl->showCmd));
  if (!::IsIconic(hwnd) && !::IsZoomed(hwnd))
    ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

}  // namespace w32
