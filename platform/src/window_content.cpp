#include <cstdint>
#include <map>
#include <mutex>

#include "internal/window_content_internal.h"
#include "w32/ctl/window_content.h"

namespace w32 {
namespace {

struct WindowRecord {
  std::optional<ctl::Image> image;
  std::optional<detail::WindowFrame> frame;
  SIZE dcBitmap{0, 0};
  bool painted = false;  // drawn by the window itself: its rectangle stays the window's own
};

struct State {
  std::mutex mutex;
  std::map<std::uintptr_t, WindowRecord> windows;
  std::map<std::uintptr_t, ctl::Image> monitors;
};

State& S() {
  static State s;
  return s;
}

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

namespace ctl {

std::uint32_t Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  if (i + 4 > bgra.size()) return 0;
  return bgra[i] | (bgra[i + 1] << 8) | (bgra[i + 2] << 16) | (static_cast<std::uint32_t>(bgra[i + 3]) << 24);
}

Image WindowContent::makeFill(int width, int height, std::uint32_t bgra) {
  Image img;
  img.width = width > 0 ? width : 0;
  img.height = height > 0 ? height : 0;
  img.bgra.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (std::size_t i = 0; i < img.bgra.size(); i += 4) {
    img.bgra[i] = bgra & 0xff;
    img.bgra[i + 1] = (bgra >> 8) & 0xff;
    img.bgra[i + 2] = (bgra >> 16) & 0xff;
    img.bgra[i + 3] = (bgra >> 24) & 0xff;
  }
  return img;
}

Image WindowContent::makePattern(int width, int height, std::uint8_t seed) {
  Image img = makeFill(width, height, 0);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + x) * 4;
      img.bgra[i] = static_cast<std::uint8_t>(x);
      img.bgra[i + 1] = static_cast<std::uint8_t>(y);
      img.bgra[i + 2] = static_cast<std::uint8_t>(x + y + seed);
      img.bgra[i + 3] = 0xff;
    }
  return img;
}

void WindowContent::set(HWND hwnd, Image image) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].image = std::move(image);
  S().windows[Key(hwnd)].painted = false;
}
void WindowContent::fill(HWND hwnd, int width, int height, std::uint32_t bgra) {
  set(hwnd, makeFill(width, height, bgra));
}
void WindowContent::pattern(HWND hwnd, int width, int height, std::uint8_t seed) {
  set(hwnd, makePattern(width, height, seed));
}
void WindowContent::setFrame(HWND hwnd, RECT windowRect, RECT clientRect) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].frame = detail::WindowFrame{windowRect, clientRect};
}
void WindowContent::setDCBitmapSize(HWND hwnd, int width, int height) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].dcBitmap = SIZE{width, height};
}
std::optional<Image> WindowContent::get(HWND hwnd) { return detail::WindowImage(hwnd); }
void WindowContent::remove(HWND hwnd) {
  std::lock_guard lk(S().mutex);
  S().windows.erase(Key(hwnd));
}
void WindowContent::setMonitor(HMONITOR monitor, Image image) {
  std::lock_guard lk(S().mutex);
  S().monitors[Key(monitor)] = std::move(image);
}
std::optional<Image> WindowContent::getMonitor(HMONITOR monitor) { return detail::MonitorImage(monitor); }
void WindowContent::clear() {
  std::lock_guard lk(S().mutex);
  S().windows.clear();
  S().monitors.clear();
}

}  // namespace ctl

namespace detail {

std::optional<ctl::Image> WindowImage(HWND hwnd) {
  std::lock_guard lk(S().mutex);
  auto it = S().windows.find(Key(hwnd));
  if (it == S().windows.end()) return std::nullopt;
  return it->second.image;
}

std::optional<ctl::Image> MonitorImage(HMONITOR monitor) {
  std::lock_guard lk(S().mutex);
  auto it = S().monitors.find(Key(monitor));
  if (it == S().monitors.end()) return std::nullopt;
  return it->second;
}

void SetPaintedImage(HWND hwnd, ctl::Image image) {
  std::lock_guard lk(S().mutex);
  S().windows[Key(hwnd)].image = std::move(image);
  S().windows[Key(hwnd)].painted = true;
}

std::optional<WindowFrame> WindowFrameOf(HWND hwnd) {
  std::lock_guard lk(S().mutex);
  auto it = S().windows.find(Key(hwnd));
  if (it == S().windows.end() || !it->second.frame) {
    // A window with only an image: its rectangle is the image, without a frame.
    if (it != S().windows.end() && it->second.image && !it->second.painted) {
      RECT r{0, 0, it->second.image->width, it->second.image->height};
      return WindowFrame{r, r};
    }
    return std::nullopt;
  }
  return it->second.frame;
}

SIZE WindowDCBitmapSize(HWND hwnd) {
  std::lock_guard lk(S().mutex);
  auto it = S().windows.find(Key(hwnd));
  if (it == S().windows.end()) return SIZE{0, 0};
  return it->second.dcBitmap;
}

}  // namespace detail
}  // namespace w32
