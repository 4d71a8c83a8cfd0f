// The content records behind w32/ctl/window_content.h, read by GDI, composition and the capture
// framework. A window's pixels live in the sim root (`windows/content/<hwnd>`, mapped by every
// process that paints or reads it); frames, DC bitmap sizes and monitor images set by the control
// side stay with the process that set them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "w32/sim/window_content_records.h"
#include "w32/types.h"

namespace w32::detail {

struct WindowFrame {
  RECT window{};
  RECT client{};
};

// What a window's shared content holds now.
struct ContentInfo {
  int width = 0;
  int height = 0;
  bool clientArea = false;      // painted by the window: the image is its client area
  std::uint64_t generation = 0;  // changes with every write
};

// The window's own content, else (for a window of the table) its class background over its
// rectangle; nullopt for a handle that is neither.
std::optional<sim::Image> WindowImage(HWND hwnd);
// Hands the window's shared content to `copy` (B, G, R, A rows top-down, width × 4 bytes apart)
// under its generation, again until a copy saw no writer; false when the window has none.
bool ReadWindowContent(HWND hwnd, const std::function<void(const std::uint8_t*, const ContentInfo&)>& copy,
                       ContentInfo* info = nullptr);
// The header alone (size, flags, generation), or nullopt without shared content.
std::optional<ContentInfo> WindowContentInfo(HWND hwnd);
// The class background of a window of the table (B | G << 8 | R << 16 | A << 24).
std::uint32_t WindowBackground(HWND hwnd);
// The content goes with the window.
void RemoveWindowContent(HWND hwnd);

std::optional<sim::Image> MonitorImage(HMONITOR monitor);
// The image the control side gave the monitor in this process.
std::optional<sim::Image> LocalMonitorImage(HMONITOR monitor);
// Changes whenever what MonitorImage would compose changes; nullopt for a monitor that shows its
// own presented frames (an indirect display) or one the control side gave an image.
std::optional<std::uint64_t> MonitorSignature(HMONITOR monitor);
std::optional<WindowFrame> WindowFrameOf(HWND hwnd);
// What a window drew into its own DC; unlike a control-side image it leaves the rectangles alone.
void SetPaintedImage(HWND hwnd, sim::Image image);
// Width and height of the bitmap behind the window's DC; 0 x 0 when none was set.
SIZE WindowDCBitmapSize(HWND hwnd);
// Colour of a system colour index (COLOR_WINDOW …), as a brush of `index + 1` paints.
std::uint32_t SystemColour(int index);

}  // namespace w32::detail
