// The capture kinds of the Windows build, which has neither the capture framework nor the virtual
// monitor's driver: capture is not supported there, so every window takes the GDI path and a
// desktop is not captured.
#include "capture/capture_factories.h"
#include "capture/gdi_session.h"

namespace paneforge {

CaptureFactories& WindowCaptureFactories() {
  static auto* f = [] {
    auto* made = new CaptureFactories;
    made->gdiFromWindow = WindowCaptureSessionGDI::CreateFromWindow;
    return made;
  }();
  return *f;
}

}  // namespace paneforge
