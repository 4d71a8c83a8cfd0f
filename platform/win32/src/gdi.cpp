// GDI calls that need more than forwarding.
#include "w32/gdi.h"

#include "late_bound.h"

namespace w32 {

// Wine 8 prints another process's window by sending it WM_PRINT with this process's device
// context, which that process cannot draw into: the call succeeds and the bitmap stays black.
// There it fails instead (ERROR_NOT_SUPPORTED), as PrintWindow may on Windows, so callers take their
// BitBlt path, which reads what the window shows. README.md lists the difference.
BOOL PrintWindow(HWND hwnd, HDC hdcBlt, UINT nFlags) {
  if (win::UnderWine()) {
    ::DWORD owner = 0;
    ::GetWindowThreadProcessId(reinterpret_cast<::HWND>(hwnd), &owner);
    if (owner != 0 && owner != ::GetCurrentProcessId()) {
      ::SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  return win::Forward<BOOL>(&::PrintWindow, hwnd, hdcBlt, nFlags);
}

}  // namespace w32
