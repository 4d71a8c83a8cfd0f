#include "w32/icon.h"

#include <map>
#include <mutex>
#include <vector>

#include "internal/gdi_internal.h"
#include "internal/icon_internal.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {
namespace {

struct Icon {
  HBITMAP color = nullptr;  // owned by the icon
  HBITMAP mask = nullptr;   // owned by the icon
  bool shared = false;      // a system icon: never destroyed, not counted
};

struct State {
  std::mutex mutex;
  std::uintptr_t next = 0x1c0004;
  std::map<std::uintptr_t, Icon> icons;
  std::uintptr_t application = 0;
};

// Never destroyed, like the process's own state: a thread still running at exit may ask about an
// icon while the static destructors run.
State& S() {
  static State& s = *new State;
  return s;
}

std::uintptr_t Key(HICON h) { return reinterpret_cast<std::uintptr_t>(h); }

HICON InsertLocked(Icon icon) {
  auto h = S().next;
  S().next += 4;
  S().icons[h] = icon;
  return reinterpret_cast<HICON>(h);
}

// The default application icon: 32 x 32 opaque white; its bitmaps are the system's.
HICON ApplicationIconLocked() {
  if (!S().application) {
    std::vector<std::uint8_t> px(32 * 32 * 4, 0xff);
    Icon icon;
    icon.color = detail::GdiMakeBitmap(32, 32, px.data(), false);
    icon.mask = detail::GdiMakeBitmap(32, 32, nullptr, false);
    icon.shared = true;
    S().application = Key(InsertLocked(icon));
  }
  return reinterpret_cast<HICON>(S().application);
}

}  // namespace

HICON CreateIconIndirect(const ICONINFO* info) {
  if (auto code = sim::Injected("CreateIconIndirect")) {
    SetLastError(*code);
    return nullptr;
  }
  if (!info || !info->hbmMask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Icon icon;
  icon.mask = detail::GdiCopyBitmap(info->hbmMask);
  if (info->hbmColor) icon.color = detail::GdiCopyBitmap(info->hbmColor);
  if (!icon.mask || (info->hbmColor && !icon.color)) {
    if (icon.mask) DeleteObject(icon.mask);
    if (icon.color) DeleteObject(icon.color);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(S().mutex);
  return InsertLocked(icon);
}

BOOL GetIconInfo(HICON hIcon, ICONINFO* info) {
  if (auto code = sim::Injected("GetIconInfo", hIcon)) {
    SetLastError(*code);
    return FALSE;
  }
  Icon icon;
  {
    std::lock_guard lk(S().mutex);
    auto it = S().icons.find(Key(hIcon));
    if (it == S().icons.end() || !info) {
      SetLastError(ERROR_INVALID_CURSOR_HANDLE);
      return FALSE;
    }
    icon = it->second;
  }
  *info = ICONINFO{TRUE, 16, 16, detail::GdiCopyBitmap(icon.mask),
                   icon.color ? detail::GdiCopyBitmap(icon.color) : nullptr};
  return TRUE;
}

BOOL DestroyIcon(HICON hIcon) {
  Icon icon;
  {
    std::lock_guard lk(S().mutex);
    auto it = S().icons.find(Key(hIcon));
    if (it == S().icons.end()) {
      SetLastError(ERROR_INVALID_CURSOR_HANDLE);
      return FALSE;
    }
    if (it->second.shared) return TRUE;
    icon = it->second;
    S().icons.erase(it);
  }
  DeleteObject(icon.mask);
  if (icon.color) DeleteObject(icon.color);
  return TRUE;
}

namespace {
HICON LoadStockIcon(const char* call, std::uintptr_t id) {
  if (auto code = sim::Injected(call)) {
    SetLastError(*code);
    return nullptr;
  }
  if (id != IDI_APPLICATION.id) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lk(S().mutex);
  return ApplicationIconLocked();
}
}  // namespace

HICON LoadIconA(HINSTANCE, LPCSTR name) { return LoadStockIcon("LoadIconA", reinterpret_cast<std::uintptr_t>(name)); }
HICON LoadIconW(HINSTANCE, LPCWSTR name) { return LoadStockIcon("LoadIconW", reinterpret_cast<std::uintptr_t>(name)); }

namespace detail {

HICON MakeIcon(int width, int height, const std::uint8_t* bgraTopDown, bool withColor) {
  Icon icon;
  icon.mask = GdiMakeBitmap(width, height, nullptr);
  if (withColor) icon.color = GdiMakeBitmap(width, height, bgraTopDown);
  if (!icon.mask || (withColor && !icon.color)) return nullptr;
  std::lock_guard lk(S().mutex);
  return InsertLocked(icon);
}

int LiveIcons() {
  std::lock_guard lk(S().mutex);
  int n = 0;
  for (const auto& [h, icon] : S().icons)
    if (!icon.shared) ++n;
  return n;
}

bool IconColorPixels(HICON hIcon, std::vector<std::uint8_t>& bgra, int& width, int& height) {
  HBITMAP color = nullptr;
  {
    std::lock_guard lk(S().mutex);
    auto it = S().icons.find(Key(hIcon));
    if (it == S().icons.end() || !it->second.color) return false;
    color = it->second.color;
  }
  bgra = GdiReadBitmap(color, &width, &height);
  return true;
}

}  // namespace detail
}  // namespace w32
