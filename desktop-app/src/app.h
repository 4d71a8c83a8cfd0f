// The desktop app's content: the composition root, the capture device and the capture it runs.
#pragma once

#include <memory>

#include "simple_capture.h"
#include "w32/composition.h"
#include "w32/wgc.h"

namespace DesktopApp {

inline constexpr const char16_t* kAppTitle = u"Virelith Desktop App";

// The composition content of the window and the current capture.
class App {
 public:
  explicit App(const w32::composition::ContainerVisual& root);

  // A null monitor asks for all displays. Errors are shown in a message box; the item comes back
  // whenever it was created.
  w32::wgc::GraphicsCaptureItem TryStartCaptureFromMonitorHandle(w32::HMONITOR monitor);
  void StartCaptureFromItem(const w32::wgc::GraphicsCaptureItem& item);
  void StopCapture();

  SimpleCapture* Capture() const { return capture_.get(); }

 private:
  w32::composition::Compositor compositor_;
  w32::composition::ContainerVisual root_;
  w32::composition::SpriteVisual content_;
  w32::composition::CompositionSurfaceBrush brush_;
  w32::wgc::IDirect3DDevice device_;
  std::unique_ptr<SimpleCapture> capture_;
};

}  // namespace DesktopApp
