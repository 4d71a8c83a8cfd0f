// GDI: window and screen device contexts, memory contexts, compatible bitmaps and DIB sections,
// BitBlt, PrintWindow and GetDIBits over the stand-in window content (w32/ctl/window_content.h).
#pragma once

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD CAPTUREBLT = 0x40000000;
inline constexpr UINT PW_CLIENTONLY = 0x1;
inline constexpr UINT PW_RENDERFULLCONTENT = 0x2;
inline constexpr UINT OBJ_BITMAP = 7;
inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD CBM_INIT = 0x04;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};
static_assert(sizeof(BITMAP) == 32);

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

// A null window gives the screen DC. ERROR_INVALID_WINDOW_HANDLE (1400) for a handle that is
// neither a window nor one with stand-in content.
HDC GetDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hDC);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// Only bitmaps are selectable; answers the previous bitmap (the DC's 1 x 1 stock bitmap at first).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
// BITMAP records only; bmBits is set for DIB sections.
int GetObjectW(HANDLE h, int c, LPVOID pv);
int GetObjectA(HANDLE h, int c, LPVOID pv);
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// 24 or 32 bits per pixel, BI_RGB; rows padded to 4 bytes; bottom-up unless biHeight < 0.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                         DWORD offset);
BOOL DeleteObject(HGDIOBJ ho);
// SRCCOPY, optionally with CAPTUREBLT; other codes fail with ERROR_INVALID_PARAMETER. The source is a
// window DC (the window's content), the screen DC (black) or a memory DC; the destination a memory DC.
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
// Draws the window's whole content into the memory DC's bitmap at 0, 0.
BOOL PrintWindow(HWND hwnd, HDC hdcBlt, UINT nFlags);
// 24 or 32 bits per pixel, BI_RGB; negative biHeight gives top-down rows. Null lpvBits fills the header.
int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, BITMAPINFO* lpbmi, UINT usage);

// A device-dependent bitmap (32 bits per pixel here) of the header's size; with CBM_INIT its pixels
// come from lpbInit laid out as the DIB lpbmi describes (24 or 32 bits, BI_RGB, one plane, rows
// padded to 4 bytes, top-down when biHeight < 0). ERROR_INVALID_PARAMETER for other layouts.
HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* pbmih, DWORD flInit, const void* pjBits,
                       const BITMAPINFO* pbmi, UINT iUsage);

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
static_assert(sizeof(PAINTSTRUCT) == 72);

// The window's DC with the whole client area to paint; the window counts as painted (no further
// WM_PAINT until it is shown again). A blit into the DC lands in the window's content.
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint);
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);

// On Windows every GDI handle converts to HGDIOBJ; here the handle types are distinct.
inline HGDIOBJ ToGdiObject(HBITMAP h) { return reinterpret_cast<HGDIOBJ>(h); }
inline HGDIOBJ SelectObject(HDC hdc, HBITMAP h) { return SelectObject(hdc, ToGdiObject(h)); }
inline BOOL DeleteObject(HBITMAP h) { return DeleteObject(ToGdiObject(h)); }



}  // namespace w32
