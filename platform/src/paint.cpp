// BeginPaint / EndPaint: the window's DC for its pending WM_PAINT.
#include <cstring>

#include "internal/window_hooks.h"
#include "w32/errors.h"
#include "w32/gdi.h"
#include "w32/window.h"

namespace w32 {

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint) {
  if (!lpPaint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memset(lpPaint, 0, sizeof *lpPaint);
  if (!detail::ValidatePaint(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  RECT client{};
  GetClientRect(hWnd, &client);
  HDC dc = GetDC(hWnd);
  if (!dc) return nullptr;
  lpPaint->hdc = dc;
  lpPaint->rcPaint = client;
  return dc;
}

BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  if (lpPaint && lpPaint->hdc) ReleaseDC(hWnd, lpPaint->hdc);
  return TRUE;
}

}  // namespace w32
