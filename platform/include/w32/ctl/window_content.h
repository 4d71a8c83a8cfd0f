// Control side of window and monitor content: the pixels that a window or a monitor shows, which
// GDI (PrintWindow, BitBlt), the capture framework and every other reader of the screen see.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "w32/types.h"
#include "w32/sim/window_content_records.h"

namespace w32::ctl {

using Image = sim::Image;

struct WindowContent {
  // The image shown by a window (its whole window rectangle, non-client area included), shared
  // with every process of the sim root.
  static void set(HWND hwnd, Image image);
  static void fill(HWND hwnd, int width, int height, std::uint32_t bgra);
  // Pixel (x, y) = B x & 0xff, G y & 0xff, R (x + y) & 0xff, A 0xff, plus `seed` in R.
  static void pattern(HWND hwnd, int width, int height, std::uint8_t seed = 0);
  // Window and client rectangles (GetWindowRect / GetClientRect answer them).
  static void setFrame(HWND hwnd, RECT windowRect, RECT clientRect);
  // The size of the bitmap behind the window's DC (0 x 0: none, so GDI falls back to the rectangle).
  static void setDCBitmapSize(HWND hwnd, int width, int height);
  // What any process of the root reads: the window's content, else its class background over its
  // rectangle.
  static std::optional<Image> get(HWND hwnd);
  // Changes with every write of the window's content (from any process); nullopt without content.
  static std::optional<std::uint64_t> generation(HWND hwnd);
  static void remove(HWND hwnd);

  // An image for the monitor in this process, in place of its composition.
  static void setMonitor(HMONITOR monitor, Image image);
  // The monitor's image: the one set here, else its composition (wallpaper colour and the shown
  // top-level windows of every process, back to front); nullopt for an indirect display, which
  // shows only the frames presented to it.
  static std::optional<Image> getMonitor(HMONITOR monitor);

  // Forgets every window's and monitor's content (the root's shared content too).
  static void clear();

  static Image makePattern(int width, int height, std::uint8_t seed = 0);
  static Image makeFill(int width, int height, std::uint32_t bgra);
};

}  // namespace w32::ctl
