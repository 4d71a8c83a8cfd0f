// Monitors of the display world: handles, rectangles, work areas and DPI.
#include <algorithm>
#include <climits>
#include <cstring>

#include "internal/display_world.h"
#include "w32/display.h"
#include "w32/icon.h"
#include "w32/errors.h"

namespace w32 {

// Window rectangles come from the window area when it is linked in.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) __attribute__((weak));

namespace {

using namespace w32::sim::display;

constexpr DWORD kErrorInvalidMonitorHandle = 1461;

HMONITOR AsHandle(UINT64 v) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(v)); }

INT64 DistanceSq(const RECT& r, LONG x, LONG y) {
  INT64 dx = x < r.left ? r.left - x : (x >= r.right ? x - (r.right - 1) : 0);
  INT64 dy = y < r.top ? r.top - y : (y >= r.bottom ? y - (r.bottom - 1) : 0);
  return dx * dx + dy * dy;
}

INT64 RectDistanceSq(const RECT& a, const RECT& b) {
  INT64 dx = std::max<INT64>({0, static_cast<INT64>(a.left) - b.right, static_cast<INT64>(b.left) - a.right});
  INT64 dy = std::max<INT64>({0, static_cast<INT64>(a.top) - b.bottom, static_cast<INT64>(b.top) - a.bottom});
  return dx * dx + dy * dy;
}

HMONITOR Fallback(const std::vector<MonitorView>& ms, DWORD flags, const std::function<INT64(const MonitorView&)>& dist) {
  if (ms.empty() || flags == MONITOR_DEFAULTTONULL) return nullptr;
  if (flags == MONITOR_DEFAULTTOPRIMARY) {
    for (const auto& m : ms)
      if (m.primary) return AsHandle(m.handle);
    return AsHandle(ms.front().handle);
  }
  const MonitorView* best = &ms.front();
  INT64 bd = dist(*best);
  for (const auto& m : ms)
    if (INT64 d = dist(m); d < bd) {
      best = &m;
      bd = d;
    }
  return AsHandle(best->handle);
}

HMONITOR FromRectIn(const std::vector<MonitorView>& ms, const RECT& rc, DWORD flags) {
  const MonitorView* best = nullptr;
  INT64 bestArea = 0;
  for (const auto& m : ms) {
    INT64 w = std::min(rc.right, m.rect.right) - std::max(rc.left, m.rect.left);
    INT64 h = std::min(rc.bottom, m.rect.bottom) - std::max(rc.top, m.rect.top);
    if (w > 0 && h > 0 && w * h > bestArea) {
      bestArea = w * h;
      best = &m;
    }
  }
  if (best) return AsHandle(best->handle);
  // An empty rectangle still belongs to the monitor that holds its corner.
  for (const auto& m : ms)
    if (rc.left >= m.rect.left && rc.left < m.rect.right && rc.top >= m.rect.top && rc.top < m.rect.bottom)
      return AsHandle(m.handle);
  return Fallback(ms, flags, [&](const MonitorView& m) { return RectDistanceSq(m.rect, rc); });
}

HMONITOR FromRect(const RECT& rc, DWORD flags) { return FromRectIn(CurrentMonitors(), rc, flags); }

BOOL Info(HMONITOR h, void* p, bool wide) {
  if (auto f = TakeFailure(wide ? "GetMonitorInfoW" : "GetMonitorInfoA")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  if (!p) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD cb;
  std::memcpy(&cb, p, sizeof cb);
  const DWORD exSize = wide ? sizeof(MONITORINFOEXW) : sizeof(MONITORINFOEXA);
  if (cb != sizeof(MONITORINFO) && cb != exSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = CurrentMonitorByHandle(h);
  if (!m) {
    SetLastError(kErrorInvalidMonitorHandle);
    return FALSE;
  }
  MONITORINFO mi{cb, m->rect, m->work, m->primary ? MONITORINFOF_PRIMARY : 0u};
  std::memcpy(p, &mi, sizeof mi);
  if (cb == exSize) {
    if (wide)
      CopyWide(static_cast<MONITORINFOEXW*>(p)->szDevice, CCHDEVICENAME, Widen(GdiName(m->gdi)));
    else
      CopyNarrow(static_cast<MONITORINFOEXA*>(p)->szDevice, CCHDEVICENAME, GdiName(m->gdi));
  }
  return TRUE;
}

}  // namespace

namespace sim::display {

std::optional<MonitorView> NearestMonitor(const World& w, const RECT& rc) {
  const auto ms = Monitors(w);
  const auto handle = reinterpret_cast<UINT64>(FromRectIn(ms, rc, MONITOR_DEFAULTTONEAREST));
  for (const auto& m : ms)
    if (m.handle == handle) return m;
  return std::nullopt;
}

}  // namespace sim::display

BOOL EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData) {
  if (auto f = TakeFailure("EnumDisplayMonitors")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  if (!lpfnEnum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hdc) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  std::vector<MonitorView> ms = CurrentMonitors();  // a copy: the callback may call back in
  for (const auto& m : ms) {
    RECT r = m.rect;
    if (lprcClip) {
      r.left = std::max(r.left, lprcClip->left);
      r.top = std::max(r.top, lprcClip->top);
      r.right = std::min(r.right, lprcClip->right);
      r.bottom = std::min(r.bottom, lprcClip->bottom);
      if (r.left >= r.right || r.top >= r.bottom) continue;
    }
    if (!lpfnEnum(AsHandle(m.handle), nullptr, &r, dwData)) break;
  }
  return TRUE;
}

HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags) {
  const auto& ms = CurrentMonitors();
  for (const auto& m : ms)
    if (pt.x >= m.rect.left && pt.x < m.rect.right && pt.y >= m.rect.top && pt.y < m.rect.bottom)
      return AsHandle(m.handle);
  return Fallback(ms, dwFlags, [&](const MonitorView& m) { return DistanceSq(m.rect, pt.x, pt.y); });
}

HMONITOR MonitorFromRect(LPCRECT lprc, DWORD dwFlags) {
  if (!lprc) return nullptr;
  return FromRect(*lprc, dwFlags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags) {
  RECT rc{};
  if (hwnd && GetWindowRect && GetWindowRect(hwnd, &rc)) return FromRect(rc, dwFlags);
  const auto& ms = CurrentMonitors();
  return Fallback(ms, dwFlags == MONITOR_DEFAULTTONEAREST ? MONITOR_DEFAULTTOPRIMARY : dwFlags,
                  [](const MonitorView&) { return INT64{0}; });
}

BOOL GetMonitorInfoA(HMONITOR hMonitor, MONITORINFO* lpmi) { return Info(hMonitor, lpmi, false); }
BOOL GetMonitorInfoA(HMONITOR hMonitor, MONITORINFOEXA* lpmi) { return Info(hMonitor, lpmi, false); }
BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFO* lpmi) { return Info(hMonitor, lpmi, true); }
BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFOEXW* lpmi) { return Info(hMonitor, lpmi, true); }

HRESULT GetDpiForMonitor(HMONITOR hmonitor, MONITOR_DPI_TYPE dpiType, UINT* dpiX, UINT* dpiY) {
  if (auto f = TakeFailure("GetDpiForMonitor")) return *f;
  if (!dpiX || !dpiY || dpiType < MDT_EFFECTIVE_DPI || dpiType > MDT_RAW_DPI) return E_INVALIDARG;
  auto m = CurrentMonitorByHandle(hmonitor);
  if (!m) return E_INVALIDARG;
  UINT dpi = dpiType == MDT_EFFECTIVE_DPI ? static_cast<UINT>(96 * m->scale / 100) : 96u;
  *dpiX = dpi;
  *dpiY = dpi;
  return S_OK;
}

HRESULT GetScaleFactorForMonitor(HMONITOR hMon, DEVICE_SCALE_FACTOR* pScale) {
  if (auto f = TakeFailure("GetScaleFactorForMonitor")) return *f;
  if (!pScale) return E_INVALIDARG;
  auto m = CurrentMonitorByHandle(hMon);
  if (!m) return E_INVALIDARG;
  *pScale = static_cast<DEVICE_SCALE_FACTOR>(m->scale);
  return S_OK;
}

int GetSystemMetrics(int nIndex) {
  // The icon size of 96 DPI, whatever the displays.
  if (nIndex == SM_CXICON || nIndex == SM_CYICON) return 32;
  const auto& ms = CurrentMonitors();
  if (ms.empty()) return 0;
  const MonitorView* primary = &ms.front();
  for (const auto& m : ms)
    if (m.primary) primary = &m;
  RECT v = ms.front().rect;
  for (const auto& m : ms) {
    v.left = std::min(v.left, m.rect.left);
    v.top = std::min(v.top, m.rect.top);
    v.right = std::max(v.right, m.rect.right);
    v.bottom = std::max(v.bottom, m.rect.bottom);
  }
  switch (nIndex) {
    case SM_CXSCREEN: return primary->rect.right - primary->rect.left;
    case SM_CYSCREEN: return primary->rect.bottom - primary->rect.top;
    case SM_XVIRTUALSCREEN: return v.left;
    case SM_YVIRTUALSCREEN: return v.top;
    case SM_CXVIRTUALSCREEN: return v.right - v.left;
    case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
    case SM_CMONITORS: return static_cast<int>(ms.size());
    default: return 0;
  }
}

}  // namespace w32
