// Icons: a colour bitmap (absent for a monochrome icon) and a mask, GetIconInfo handing out copies of
// both, the system's default application icon, class icons and the icon metrics.
#pragma once

#include <cstdint>

#include "w32/gdi.h"
#include "w32/types.h"
#include "w32/window.h"

namespace w32 {

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;  // null for a monochrome (mask-only) icon
};

inline constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int GCLP_HICON = -14;
inline constexpr int GCLP_HICONSM = -34;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
inline constexpr WPARAM ICON_SMALL2 = 2;


// The icon's bitmaps are copied; the caller owns the copies (DeleteObject). A colour bitmap must be
// 32 bits per pixel; the mask is required.
HICON CreateIconIndirect(const ICONINFO* piconinfo);
// Fresh copies of the icon's mask and colour bitmaps, which the caller deletes; ERROR_INVALID_CURSOR_HANDLE
// (1402) for an unknown icon.
BOOL GetIconInfo(HICON hIcon, ICONINFO* piconinfo);
// Shared system icons (LoadIcon) are not destroyed and answer TRUE.
BOOL DestroyIcon(HICON hIcon);
// LoadIconA / LoadIconW (w32/window.h): IDI_APPLICATION is the one stock icon, whatever the instance
// (a module's own resources are not modelled); any other name gives ERROR_RESOURCE_NAME_NOT_FOUND (1814).
// GCLP_HICON / GCLP_HICONSM of the window's class (WNDCLASSEX for this process's windows, the seeded
// class icon for other programs' windows); 0 with ERROR_INVALID_WINDOW_HANDLE for a bad window.
ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex);

}  // namespace w32
