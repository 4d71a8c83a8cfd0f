// The shell's desktop: system parameters (SystemParametersInfo), broadcast setting changes and
// the desktop wallpaper object (CLSID_DesktopWallpaper / IDesktopWallpaper). State lives in the
// sim root's shell.json, so every process sees the same desktop.
#pragma once

#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

inline constexpr UINT SPI_SETDRAGFULLWINDOWS = 0x0025;
inline constexpr UINT SPI_SETNONCLIENTMETRICS = 0x002A;
inline constexpr UINT SPI_SETCURSORS = 0x0057;
inline constexpr UINT SPI_GETWINARRANGING = 0x0082;
inline constexpr UINT SPI_SETWINARRANGING = 0x0083;
inline constexpr UINT SPIF_UPDATEINIFILE = 0x0001;
inline constexpr UINT SPIF_SENDCHANGE = 0x0002;

inline constexpr UINT WM_SETTINGCHANGE = 0x001A;

// The actions the system uses: SPI_SETDRAGFULLWINDOWS (uiParam), SPI_SETWINARRANGING (the flag is
// pvParam, as Windows reads it), SPI_GETWINARRANGING (pvParam: BOOL*), SPI_SETCURSORS and
// SPI_SETNONCLIENTMETRICS (recorded only). Others: FALSE with
// ERROR_INVALID_PARAMETER. A set that shell.json cannot take (no room, the process's writes cut)
// answers FALSE with ERROR_BADDB, as the registry under it does, and the setting keeps its value;
// so does SPI_SETWINARRANGING with SPIF_UPDATEINIFILE whose profile write fails (the registry's code).
BOOL SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// HWND_BROADCAST only: recorded in the shell's journal; other windows: ERROR_INVALID_WINDOW_HANDLE.
BOOL SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

enum DESKTOP_WALLPAPER_POSITION {
  DWPOS_CENTER = 0,
  DWPOS_TILE = 1,
  DWPOS_STRETCH = 2,
  DWPOS_FIT = 3,
  DWPOS_FILL = 4,
  DWPOS_SPAN = 5,
};

inline constexpr CLSID CLSID_DesktopWallpaper = GuidFromString("{C2CF3110-460E-4fc1-B9D0-8A1C0C9CC4BD}");

// The methods the system uses. Monitor ids are the monitor device paths of the active displays.
// SetWallpaper and SetPosition that shell.json cannot take answer HRESULT_FROM_WIN32(ERROR_BADDB)
// and the old wallpapers and position stay.
struct IDesktopWallpaper : IUnknown {
  static constexpr IID kIID = GuidFromString("{B92B56A9-8B55-4E14-9A89-0199BBB6F93B}");
  virtual HRESULT SetWallpaper(LPCWSTR monitorID, LPCWSTR wallpaper) = 0;
  // *wallpaper: CoTaskMemAlloc'd text, "" when none was set.
  virtual HRESULT GetWallpaper(LPCWSTR monitorID, LPWSTR* wallpaper) = 0;
  virtual HRESULT GetMonitorDevicePathAt(UINT monitorIndex, LPWSTR* monitorID) = 0;
  virtual HRESULT GetMonitorDevicePathCount(UINT* count) = 0;
  virtual HRESULT SetPosition(DESKTOP_WALLPAPER_POSITION position) = 0;
  virtual HRESULT GetPosition(DESKTOP_WALLPAPER_POSITION* position) = 0;

 protected:
  ~IDesktopWallpaper() = default;
};

}  // namespace w32
