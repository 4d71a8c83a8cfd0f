// The content records behind w32/ctl/window_content.h, read by GDI and the capture framework.
#pragma once

#include <optional>

#include "w32/ctl/window_content.h"

namespace w32::detail {

struct WindowFrame {
  RECT window{};
  RECT client{};
};

std::optional<ctl::Image> WindowImage(HWND hwnd);
std::optional<ctl::Image> MonitorImage(HMONITOR monitor);
std::optional<WindowFrame> WindowFrameOf(HWND hwnd);
// What a window drew into its own DC; unlike a control-side image it leaves the rectangles alone.
void SetPaintedImage(HWND hwnd, ctl::Image image);
// Width and height of the bitmap behind the window's DC; 0 x 0 when none was set.
SIZE WindowDCBitmapSize(HWND hwnd);

}  // namespace w32::detail
