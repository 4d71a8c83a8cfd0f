// The operations the client and the engine's own components queue on a window (or run at once),
// and the position rules they share: centring in the virtual display, the bottom band, the
// 1920 x 1080 maximize, and the search for a window's "Intermediate D3D Window" child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "w32/types.h"
#include "windows/window.h"

namespace paneforge {

// The centred size of a w0 x h0 rectangle in the display: each side at most the display's less
// 200 px, centred with integer halves. Empty when the display is not more than 200 px wide and
// high (an unconfigured display is 0 x 0).
std::optional<w32::RECT> CenteredRect(const w32::RECT& display, w32::LONG w0, w32::LONG h0);
// As CenteredRect, with the bottom 100 px above the display's bottom.
std::optional<w32::RECT> BottomBandRect(const w32::RECT& display, w32::LONG w0, w32::LONG h0);

// Move (and size) the window; with a batch handle the move joins the batch and `deferHandle`
// follows the handle DeferWindowPos hands back (null when it failed and freed the batch).
bool SetPosition(Window& window, w32::HDWP& deferHandle, std::int32_t x, std::int32_t y);
bool SetPositionAndSize(Window& window, w32::HDWP& deferHandle, std::int32_t x, std::int32_t y, std::int32_t width,
                        std::int32_t height);

// The window's descendant of class "Intermediate D3D Window" through UI Automation, or null.
w32::HWND FindIntermediateD3DWindow(w32::HWND window);
void ResizeChildToClient(w32::HWND window, w32::HWND child);

bool SetRestorePlacement(Window& window);
void Restore(Window& window, const w32::RECT& rect);
w32::RECT CalculateMaximizedWindowRect(Window& window);

class FocusOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class MinimizeOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class RestoreMinimizedOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class ResizeOperation : public WindowOperation {
 public:
  ResizeOperation(std::int32_t width, std::int32_t height) : width(width), height(height) {}
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
  std::int32_t width;
  std::int32_t height;
};

class MoveToPositionOperation : public WindowOperation {
 public:
  MoveToPositionOperation(std::int32_t x, std::int32_t y) : x(x), y(y) {}
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
  std::int32_t x;
  std::int32_t y;
};

class CenterWindowVDOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class MoveToVDBottomOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class DisableWindowTopMostOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

class VirelithMaximizeOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

// Fits the window's "Intermediate D3D Window" child, when it has one, to its client area.
void FitIntermediateD3DChild(Window& window);

// FitIntermediateD3DChild as an operation (always true). The restore and maximize operations
// fit the child directly; it is never queued.
class BlackBorderD3DOperation : public WindowOperation {
 public:
  [[nodiscard]] bool Execute(Window& window, w32::HDWP& deferHandle) override;
};

}  // namespace paneforge
