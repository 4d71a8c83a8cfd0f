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
// Width and height of the bitmap behind the window's DC; 0 x 0 when none was set.
SIZE WindowDCBitmapSize(HWND hwnd);

}  // namespace w32::detail
