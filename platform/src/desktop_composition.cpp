// A monitor's content as the desktop compositor draws it: the wallpaper colour, then the shown
// top-level windows of every process back to front at their rectangles, clipped to the monitor.
// An indirect display (the virtual monitor) shows only the frames presented to its swap chain.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/display_world.h"
#include "internal/window_content_internal.h"
#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/ctl/window_content.h"
#include "w32/errors.h"
#include "w32/window.h"

namespace w32::detail {
namespace {

// Windows's default solid desktop colour (R 0, G 99, B 177).
constexpr std::uint32_t kWallpaperColour = 0xFF0063B1;

struct Shown {
  HWND hwnd;
  RECT rect;
};

BOOL CALLBACK CollectShown(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<Shown>*>(param);
  if (!IsWindowVisible(hwnd) || IsIconic(hwnd)) return TRUE;
  DWORD cloaked = 0;
  if (DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked) == S_OK && cloaked) return TRUE;
  RECT r{};
  if (!GetWindowRect(hwnd, &r) || r.right <= r.left || r.bottom <= r.top) return TRUE;
  out->push_back({hwnd, r});
  return TRUE;
}

// Front to back, as EnumWindows lists them.
std::vector<Shown> ShownWindows() {
  std::vector<Shown> out;
  EnumWindows(&CollectShown, reinterpret_cast<LPARAM>(&out));
  return out;
}

bool IndirectDisplay(HMONITOR monitor) {
  namespace sd = sim::display;
  auto world = sd::Current();
  for (const auto& a : world->adapters)
    for (const auto& s : a.sources) {
      if (s.monitor != reinterpret_cast<std::uintptr_t>(monitor)) continue;
      for (const auto& p : world->active) {
        if (!sd::SameLuid(p.adapter, a.luid) || p.source != s.id) continue;
        const sd::Target* t = sd::FindTarget(*world, p.adapter, p.target);
        if (t && (t->tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED ||
                  t->tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL))
          return true;
      }
    }
  return false;
}

std::optional<RECT> MonitorRect(HMONITOR monitor) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(monitor, &mi)) return std::nullopt;
  return mi.rcMonitor;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

bool Overlaps(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Draws `src` (width × height pixels, top-down) with its top-left at (x, y) of the monitor image
// whose top-left is `origin`; only what falls on the image.
void Blit(sim::Image& dst, POINT origin, int x, int y, const std::uint8_t* src, int width, int height) {
  const int left = std::max(0, x - origin.x), top = std::max(0, y - origin.y);
  const int right = std::min(dst.width, x - origin.x + width), bottom = std::min(dst.height, y - origin.y + height);
  if (left >= right || top >= bottom) return;
  const int sx = left - (x - origin.x);
  for (int row = top; row < bottom; ++row) {
    const int sy = row - (y - origin.y);
    std::memcpy(dst.bgra.data() + (static_cast<std::size_t>(row) * dst.width + left) * 4,
                src + (static_cast<std::size_t>(sy) * width + sx) * 4, static_cast<std::size_t>(right - left) * 4);
  }
}

void FillRect(sim::Image& dst, POINT origin, const RECT& r, std::uint32_t bgra) {
  const int left = std::max<LONG>(0, r.left - origin.x), top = std::max<LONG>(0, r.top - origin.y);
  const int right = std::min<LONG>(dst.width, r.right - origin.x), bottom = std::min<LONG>(dst.height, r.bottom - origin.y);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) std::memcpy(dst.bgra.data() + (static_cast<std::size_t>(y) * dst.width + x) * 4, &bgra, 4);
}

}  // namespace

std::optional<std::uint64_t> MonitorSignature(HMONITOR monitor) {
  if (LocalMonitorImage(monitor) || IndirectDisplay(monitor)) return std::nullopt;
  auto mr = MonitorRect(monitor);
  if (!mr) return std::nullopt;
  std::uint64_t h = Mix(0, static_cast<std::uint64_t>(mr->right - mr->left) << 32 | static_cast<std::uint32_t>(mr->bottom - mr->top));
  for (const auto& w : ShownWindows()) {
    if (!Overlaps(w.rect, *mr)) continue;
    h = Mix(h, reinterpret_cast<std::uintptr_t>(w.hwnd));
    h = Mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(w.rect.left)) << 32 | static_cast<std::uint32_t>(w.rect.top));
    h = Mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(w.rect.right)) << 32 | static_cast<std::uint32_t>(w.rect.bottom));
    auto info = WindowContentInfo(w.hwnd);
    h = Mix(h, info ? info->generation + 1 : 0);
  }
  return h;
}

std::optional<sim::Image> MonitorImage(HMONITOR monitor) {
  if (auto local = LocalMonitorImage(monitor)) return local;
  if (IndirectDisplay(monitor)) return std::nullopt;
  auto mr = MonitorRect(monitor);
  if (!mr) return std::nullopt;
  sim::Image out = ctl::WindowContent::makeFill(mr->right - mr->left, mr->bottom - mr->top, kWallpaperColour);
  const POINT origin{mr->left, mr->top};
  auto shown = ShownWindows();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (!Overlaps(it->rect, *mr)) continue;
    HWND hwnd = it->hwnd;
    const RECT r = it->rect;
    const bool own = ReadWindowContent(hwnd, [&](const std::uint8_t* px, const ContentInfo& info) {
      if (!info.clientArea) {
        Blit(out, origin, r.left, r.top, px, info.width, info.height);
        return;
      }
      // Painted content is the client area; the frame around it shows the class background.
      FillRect(out, origin, r, WindowBackground(hwnd));
      POINT client{0, 0};
      if (!ClientToScreen(hwnd, &client)) client = POINT{r.left, r.top};
      Blit(out, origin, client.x, client.y, px, info.width, info.height);
    });
    if (!own) FillRect(out, origin, r, WindowBackground(hwnd));
  }
  return out;
}

}  // namespace w32::detail
