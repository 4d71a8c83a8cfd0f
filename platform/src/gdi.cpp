#include "w32/gdi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/window_content_internal.h"
#include "internal/gdi_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {
namespace {

struct Bitmap {
  int width = 0;
  int height = 0;
  int bpp = 32;
  bool topDown = true;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bits;
  bool dib = false;
  bool counted = true;  // the stock bitmap and window surfaces are the system's
  int selectedIn = 0;   // memory DCs it is selected into

  std::uint8_t* Row(int topDownRow) {
    int r = topDown ? topDownRow : height - 1 - topDownRow;
    return bits.data() + static_cast<std::size_t>(r) * stride;
  }
  std::uint32_t Get(int x, int y) {
    std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * (bpp / 8);
    std::uint32_t a = bpp == 32 ? p[3] : 0;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (a << 24);
  }
  void Put(int x, int y, std::uint32_t v) {
    std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * (bpp / 8);
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    if (bpp == 32) p[3] = (v >> 24) & 0xff;
  }
};

enum class DcKind { Window, Screen, Memory };

struct Dc {
  DcKind kind = DcKind::Memory;
  HWND hwnd = nullptr;
  std::uintptr_t selected = 0;  // a bitmap handle
};

struct State {
  std::mutex mutex;
  std::uintptr_t next = 0x6d000004;
  std::map<std::uintptr_t, std::shared_ptr<Bitmap>> bitmaps;
  std::map<std::uintptr_t, Dc> dcs;
  std::uintptr_t stock = 0;
  std::vector<std::string> calls;
};

// Never destroyed, like the process's own state: an icon or capture thread still running at exit
// may copy a bitmap while the static destructors run.
State& S() {
  static State& s = *new State;
  return s;
}

std::uintptr_t NewHandleLocked() {
  auto h = S().next;
  S().next += 4;
  return h;
}

std::uintptr_t StockBitmapLocked() {
  if (!S().stock) {
    auto b = std::make_shared<Bitmap>();
    b->width = b->height = 1;
    b->stride = 4;
    b->bits.assign(4, 0);
    b->counted = false;
    S().stock = NewHandleLocked();
    S().bitmaps[S().stock] = b;
  }
  return S().stock;
}

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

std::shared_ptr<Bitmap> MakeBitmap(int w, int h, int bpp, bool topDown) {
  auto b = std::make_shared<Bitmap>();
  b->width = w;
  b->height = h;
  b->bpp = bpp;
  b->topDown = topDown;
  b->stride = ((static_cast<std::size_t>(w) * static_cast<std::size_t>(bpp) + 31) / 32) * 4;
  b->bits.assign(b->stride * static_cast<std::size_t>(h), 0);
  return b;
}

bool KnownWindow(HWND hwnd) { return IsWindow(hwnd) || detail::WindowImage(hwnd).has_value(); }

// The bitmap selected into a memory DC, or null.
std::shared_ptr<Bitmap> SelectedLocked(HDC hdc) {
  auto it = S().dcs.find(Key(hdc));
  if (it == S().dcs.end() || it->second.kind != DcKind::Memory) return nullptr;
  auto b = S().bitmaps.find(it->second.selected);
  return b == S().bitmaps.end() ? nullptr : b->second;
}

}  // namespace

HDC GetDC(HWND hWnd) {
  if (auto code = sim::Injected("GetDC", hWnd)) {
    SetLastError(*code);
    return nullptr;
  }
  if (hWnd && !KnownWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::lock_guard lk(S().mutex);
  Dc dc;
  dc.kind = hWnd ? DcKind::Window : DcKind::Screen;
  dc.hwnd = hWnd;
  // The window's surface: a system bitmap of the DC bitmap size.
  auto surface = std::make_shared<Bitmap>();
  SIZE sz = hWnd ? detail::WindowDCBitmapSize(hWnd) : SIZE{0, 0};
  surface->width = sz.cx;
  surface->height = sz.cy;
  surface->stride = static_cast<std::size_t>(std::max(0, sz.cx)) * 4;
  surface->counted = false;
  auto sh = NewHandleLocked();
  S().bitmaps[sh] = surface;
  dc.selected = sh;
  auto h = NewHandleLocked();
  S().dcs[h] = dc;
  return reinterpret_cast<HDC>(h);
}

int ReleaseDC(HWND, HDC hDC) {
  std::lock_guard lk(S().mutex);
  auto it = S().dcs.find(Key(hDC));
  if (it == S().dcs.end() || it->second.kind == DcKind::Memory) return 0;
  S().bitmaps.erase(it->second.selected);
  S().dcs.erase(it);
  return 1;
}

HDC CreateCompatibleDC(HDC) {
  if (auto code = sim::Injected("CreateCompatibleDC")) {
    SetLastError(*code);
    return nullptr;
  }
  std::lock_guard lk(S().mutex);
  Dc dc;
  dc.kind = DcKind::Memory;
  dc.selected = StockBitmapLocked();
  auto h = NewHandleLocked();
  S().dcs[h] = dc;
  return reinterpret_cast<HDC>(h);
}

BOOL DeleteDC(HDC hdc) {
  std::lock_guard lk(S().mutex);
  auto it = S().dcs.find(Key(hdc));
  if (it == S().dcs.end() || it->second.kind != DcKind::Memory) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto b = S().bitmaps.find(it->second.selected); b != S().bitmaps.end() && b->second->selectedIn > 0)
    --b->second->selectedIn;
  S().dcs.erase(it);
  return TRUE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  std::lock_guard lk(S().mutex);
  auto it = S().dcs.find(Key(hdc));
  auto b = S().bitmaps.find(Key(h));
  if (it == S().dcs.end() || b == S().bitmaps.end() || it->second.kind != DcKind::Memory) return nullptr;
  auto old = it->second.selected;
  if (auto ob = S().bitmaps.find(old); ob != S().bitmaps.end() && ob->second->selectedIn > 0) --ob->second->selectedIn;
  it->second.selected = Key(h);
  ++b->second->selectedIn;
  return reinterpret_cast<HGDIOBJ>(old);
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  std::lock_guard lk(S().mutex);
  auto it = S().dcs.find(Key(hdc));
  if (it == S().dcs.end() || type != OBJ_BITMAP) return nullptr;
  return reinterpret_cast<HGDIOBJ>(it->second.selected);
}

int GetObjectW(HANDLE h, int c, LPVOID pv) {
  std::lock_guard lk(S().mutex);
  auto it = S().bitmaps.find(Key(h));
  if (it == S().bitmaps.end()) return 0;
  if (!pv) return static_cast<int>(sizeof(BITMAP));
  if (c < static_cast<int>(sizeof(BITMAP))) return 0;
  auto& b = *it->second;
  BITMAP bm{};
  bm.bmWidth = b.width;
  bm.bmHeight = b.height;
  bm.bmWidthBytes = static_cast<LONG>(b.stride);
  bm.bmPlanes = 1;
  bm.bmBitsPixel = static_cast<WORD>(b.bpp);
  bm.bmBits = b.dib ? b.bits.data() : nullptr;
  std::memcpy(pv, &bm, sizeof bm);
  return static_cast<int>(sizeof(BITMAP));
}

int GetObjectA(HANDLE h, int c, LPVOID pv) { return GetObjectW(h, c, pv); }

HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
  if (auto code = sim::Injected("CreateCompatibleBitmap", cx, cy)) {
    SetLastError(*code);
    return nullptr;
  }
  if (cx <= 0 || cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(S().mutex);
  auto h = NewHandleLocked();
  S().bitmaps[h] = MakeBitmap(cx, cy, 32, true);
  return reinterpret_cast<HBITMAP>(h);
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE, DWORD) {
  if (ppvBits) *ppvBits = nullptr;
  if (auto code = sim::Injected("CreateDIBSection")) {
    SetLastError(*code);
    return nullptr;
  }
  if (!pbmi || usage != DIB_RGB_COLORS || pbmi->bmiHeader.biCompression != BI_RGB ||
      (pbmi->bmiHeader.biBitCount != 32 && pbmi->bmiHeader.biBitCount != 24) || pbmi->bmiHeader.biWidth <= 0 ||
      pbmi->bmiHeader.biHeight == 0 || pbmi->bmiHeader.biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto& hd = pbmi->bmiHeader;
  auto b = MakeBitmap(hd.biWidth, hd.biHeight < 0 ? -hd.biHeight : hd.biHeight, hd.biBitCount, hd.biHeight < 0);
  b->dib = true;
  std::lock_guard lk(S().mutex);
  auto h = NewHandleLocked();
  S().bitmaps[h] = b;
  if (ppvBits) *ppvBits = b->bits.data();
  return reinterpret_cast<HBITMAP>(h);
}

BOOL DeleteObject(HGDIOBJ ho) {
  if (auto code = sim::Injected("DeleteObject", ho)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard lk(S().mutex);
  auto it = S().bitmaps.find(Key(ho));
  if (it == S().bitmaps.end() || !it->second->counted || it->second->selectedIn > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  S().bitmaps.erase(it);
  return TRUE;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  {
    std::lock_guard lk(S().mutex);
    S().calls.emplace_back("BitBlt");
  }
  if (auto code = sim::Injected("BitBlt", hdc, hdcSrc)) {
    SetLastError(*code);
    return FALSE;
  }
  if ((rop & ~CAPTUREBLT) != SRCCOPY || cx < 0 || cy < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<sim::Image> windowImage;
  HWND srcWindow = nullptr;
  HWND dstWindow = nullptr;
  {
    std::lock_guard lk(S().mutex);
    auto s = S().dcs.find(Key(hdcSrc));
    auto d = S().dcs.find(Key(hdc));
    if (s == S().dcs.end() || d == S().dcs.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (s->second.kind == DcKind::Window) srcWindow = s->second.hwnd;
    if (d->second.kind == DcKind::Window) dstWindow = d->second.hwnd;
  }
  if (srcWindow) windowImage = detail::WindowImage(srcWindow);
  // Drawing into a window DC changes what the window shows (its client area from 0, 0).
  std::shared_ptr<Bitmap> windowSurface;
  if (dstWindow) {
    RECT c{};
    auto current = detail::WindowImage(dstWindow);
    if (!GetClientRect(dstWindow, &c)) c = RECT{0, 0, current ? current->width : 0, current ? current->height : 0};
    windowSurface = MakeBitmap(std::max<LONG>(0, c.right - c.left), std::max<LONG>(0, c.bottom - c.top), 32, true);
    if (current)
      for (int yy = 0; yy < windowSurface->height; ++yy)
        for (int xx = 0; xx < windowSurface->width; ++xx) windowSurface->Put(xx, yy, current->at(xx, yy));
  }
  std::unique_lock lk(S().mutex);
  auto dst = windowSurface ? windowSurface : SelectedLocked(hdc);
  auto s = S().dcs.find(Key(hdcSrc));
  if (!dst || s == S().dcs.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Bitmap> srcBitmap = s->second.kind == DcKind::Memory ? SelectedLocked(hdcSrc) : nullptr;
  for (int j = 0; j < cy; ++j) {
    int dy = y + j;
    if (dy < 0 || dy >= dst->height) continue;
    for (int i = 0; i < cx; ++i) {
      int dx = x + i;
      if (dx < 0 || dx >= dst->width) continue;
      int sx = x1 + i, sy = y1 + j;
      std::uint32_t v = 0;
      if (windowImage) {
        v = windowImage->at(sx, sy);
      } else if (srcBitmap && sx >= 0 && sy >= 0 && sx < srcBitmap->width && sy < srcBitmap->height) {
        v = srcBitmap->Get(sx, sy);
      }
      dst->Put(dx, dy, v);
    }
  }
  if (windowSurface) {
    lk.unlock();
    sim::Image img;
    img.width = windowSurface->width;
    img.height = windowSurface->height;
    img.bgra.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
    for (int yy = 0; yy < img.height; ++yy)
      for (int xx = 0; xx < img.width; ++xx) {
        std::uint32_t v = windowSurface->Get(xx, yy);
        std::memcpy(img.bgra.data() + (static_cast<std::size_t>(yy) * img.width + xx) * 4, &v, 4);
      }
    detail::SetPaintedImage(dstWindow, std::move(img));
  }
  return TRUE;
}

HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* pbmih, DWORD flInit, const void* pjBits, const BITMAPINFO* pbmi,
                       UINT iUsage) {
  if (auto code = sim::Injected("CreateDIBitmap")) {
    SetLastError(*code);
    return nullptr;
  }
  if (!pbmih || pbmih->biSize < sizeof(BITMAPINFOHEADER) || pbmih->biWidth <= 0 || pbmih->biHeight == 0 ||
      pbmih->biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int w = pbmih->biWidth;
  const int h = pbmih->biHeight < 0 ? -pbmih->biHeight : pbmih->biHeight;
  auto b = MakeBitmap(w, h, 32, true);
  if (flInit & CBM_INIT) {
    if (!pjBits || !pbmi || iUsage != DIB_RGB_COLORS) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const auto& src = pbmi->bmiHeader;
    if (src.biSize < sizeof(BITMAPINFOHEADER) || src.biPlanes != 1 || src.biCompression != BI_RGB ||
        (src.biBitCount != 24 && src.biBitCount != 32) || src.biWidth <= 0 || src.biHeight == 0 ||
        src.biHeight == INT32_MIN) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const int sw = src.biWidth;
    const int sh = src.biHeight < 0 ? -src.biHeight : src.biHeight;
    const bool topDown = src.biHeight < 0;
    const std::size_t bytes = static_cast<std::size_t>(src.biBitCount / 8);
    const std::size_t stride = ((static_cast<std::size_t>(sw) * src.biBitCount + 31) / 32) * 4;
    const auto* in = static_cast<const std::uint8_t*>(pjBits);
    for (int y = 0; y < std::min(h, sh); ++y) {
      const std::uint8_t* row = in + static_cast<std::size_t>(topDown ? y : sh - 1 - y) * stride;
      for (int x = 0; x < std::min(w, sw); ++x) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
        b->Put(x, y, p[0] | (p[1] << 8) | (p[2] << 16) | (0xffu << 24));
      }
    }
  }
  std::lock_guard g(S().mutex);
  auto handle = NewHandleLocked();
  S().bitmaps[handle] = b;
  return reinterpret_cast<HBITMAP>(handle);
}

BOOL PrintWindow(HWND hwnd, HDC hdcBlt, UINT nFlags) {
  {
    std::lock_guard lk(S().mutex);
    S().calls.emplace_back("PrintWindow");
  }
  if (auto code = sim::Injected("PrintWindow", hwnd)) {
    SetLastError(*code);
    return FALSE;
  }
  if (!KnownWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto image = detail::WindowImage(hwnd);
  int ox = 0, oy = 0;
  if (nFlags & PW_CLIENTONLY) {
    if (auto f = detail::WindowFrameOf(hwnd)) {
      ox = f->client.left - f->window.left;
      oy = f->client.top - f->window.top;
    }
  }
  std::lock_guard lk(S().mutex);
  auto dst = SelectedLocked(hdcBlt);
  if (!dst) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  for (int yy = 0; yy < dst->height; ++yy)
    for (int xx = 0; xx < dst->width; ++xx) dst->Put(xx, yy, image ? image->at(xx + ox, yy + oy) : 0);
  return TRUE;
}

int GetDIBits(HDC, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, BITMAPINFO* lpbmi, UINT usage) {
  if (auto code = sim::Injected("GetDIBits", hbm)) {
    SetLastError(*code);
    return 0;
  }
  std::lock_guard lk(S().mutex);
  auto it = S().bitmaps.find(Key(hbm));
  if (it == S().bitmaps.end() || !lpbmi || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& b = *it->second;
  auto& hd = lpbmi->bmiHeader;
  if (!lpvBits) {
    hd.biWidth = b.width;
    hd.biHeight = b.height;
    hd.biPlanes = 1;
    hd.biBitCount = static_cast<WORD>(b.bpp);
    hd.biCompression = BI_RGB;
    hd.biSizeImage = static_cast<DWORD>(b.stride * static_cast<std::size_t>(b.height));
    return 1;
  }
  if (hd.biCompression != BI_RGB || (hd.biBitCount != 32 && hd.biBitCount != 24) || hd.biWidth <= 0 ||
      hd.biHeight == 0 || hd.biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool topDown = hd.biHeight < 0;
  const int outBpp = hd.biBitCount;
  const std::size_t outStride = ((static_cast<std::size_t>(hd.biWidth) * outBpp + 31) / 32) * 4;
  if (start >= static_cast<UINT>(b.height)) return 0;
  UINT lines = std::min<UINT>(cLines, static_cast<UINT>(b.height) - start);
  auto* out = static_cast<std::uint8_t*>(lpvBits);
  for (UINT k = 0; k < lines; ++k) {
    int row = topDown ? static_cast<int>(start + k) : b.height - 1 - static_cast<int>(start + k);
    std::uint8_t* dst = out + static_cast<std::size_t>(k) * outStride;
    std::memset(dst, 0, outStride);
    for (int x = 0; x < std::min(hd.biWidth, b.width); ++x) {
      std::uint32_t v = b.Get(x, row);
      std::uint8_t* p = dst + static_cast<std::size_t>(x) * (outBpp / 8);
      p[0] = v & 0xff;
      p[1] = (v >> 8) & 0xff;
      p[2] = (v >> 16) & 0xff;
      if (outBpp == 32) p[3] = (v >> 24) & 0xff;
    }
  }
  return static_cast<int>(lines);
}

// Until the windowing area answers these itself, the stand-in content's frame does.
__attribute__((weak)) BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  auto f = detail::WindowFrameOf(hWnd);
  if (!f || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = f->window;
  return TRUE;
}

__attribute__((weak)) BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  auto f = detail::WindowFrameOf(hWnd);
  if (!f || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = RECT{0, 0, f->client.right - f->client.left, f->client.bottom - f->client.top};
  return TRUE;
}

namespace detail {

sim::GdiCounts GdiLiveCounts() {
  std::lock_guard lk(S().mutex);
  sim::GdiCounts c;
  c.dcs = static_cast<int>(S().dcs.size());
  for (auto& [h, b] : S().bitmaps)
    if (b->counted) ++c.bitmaps;
  return c;
}

std::vector<std::uint8_t> GdiReadBitmap(HBITMAP bitmap, int* width, int* height) {
  std::lock_guard lk(S().mutex);
  auto it = S().bitmaps.find(Key(bitmap));
  if (it == S().bitmaps.end()) return {};
  auto& b = *it->second;
  if (width) *width = b.width;
  if (height) *height = b.height;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 4);
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      std::uint32_t v = b.Get(x, y);
      std::memcpy(out.data() + (static_cast<std::size_t>(y) * b.width + x) * 4, &v, 4);
    }
  return out;
}

HBITMAP GdiMakeBitmap(int width, int height, const std::uint8_t* bgraTopDown, bool counted) {
  if (width <= 0 || height <= 0) return nullptr;
  auto b = MakeBitmap(width, height, 32, true);
  b->counted = counted;
  if (bgraTopDown) std::memcpy(b->bits.data(), bgraTopDown, b->bits.size());
  std::lock_guard lk(S().mutex);
  auto h = NewHandleLocked();
  S().bitmaps[h] = b;
  return reinterpret_cast<HBITMAP>(h);
}

HBITMAP GdiCopyBitmap(HBITMAP bitmap) {
  std::lock_guard lk(S().mutex);
  auto it = S().bitmaps.find(Key(bitmap));
  if (it == S().bitmaps.end()) return nullptr;
  auto copy = std::make_shared<Bitmap>(*it->second);
  copy->counted = true;
  copy->selectedIn = 0;
  copy->dib = false;
  auto h = NewHandleLocked();
  S().bitmaps[h] = copy;
  return reinterpret_cast<HBITMAP>(h);
}

std::vector<std::string> GdiCalls() {
  std::lock_guard lk(S().mutex);
  return S().calls;
}

void GdiResetCalls() {
  std::lock_guard lk(S().mutex);
  S().calls.clear();
}

}  // namespace detail
}  // namespace w32
