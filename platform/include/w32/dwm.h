// Desktop window manager attributes: cloaking and the extended frame bounds.
#pragma once

#include "w32/types.h"

namespace w32 {

inline constexpr DWORD DWMWA_EXTENDED_FRAME_BOUNDS = 9;
inline constexpr DWORD DWMWA_CLOAKED = 14;

inline constexpr DWORD DWM_CLOAKED_APP = 0x1;
inline constexpr DWORD DWM_CLOAKED_SHELL = 0x2;
inline constexpr DWORD DWM_CLOAKED_INHERITED = 0x4;

// DWMWA_CLOAKED: a DWORD (0 when shown); DWMWA_EXTENDED_FRAME_BOUNDS: a RECT (the window rectangle
// unless the control side set other bounds). E_HANDLE for an unknown window, E_INVALIDARG for a
// wrong size or attribute.
HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD dwAttribute, PVOID pvAttribute, DWORD cbAttribute);

}  // namespace w32
