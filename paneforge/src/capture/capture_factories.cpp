// The capture kinds of the full build: the virtual monitor's texture, the capture framework for
// monitors and windows, and the GDI fallback.
#include "capture/capture_factories.h"
#include "capture/gdi_session.h"
#include "capture/vdd_session.h"
#include "capture/wgc_session.h"

namespace paneforge {

CaptureFactories& WindowCaptureFactories() {
  static auto* f = [] {
    auto* made = new CaptureFactories;
    made->vdFromMonitor = MultiDisplayCaptureVDD::CreateFromMonitor;
    made->wgcFromMonitor = WindowCaptureSessionWGC::CreateFromMonitor;
    made->wgcFromWindow = WindowCaptureSessionWGC::CreateFromWindow;
    made->gdiFromWindow = WindowCaptureSessionGDI::CreateFromWindow;
    return made;
  }();
  return *f;
}

}  // namespace paneforge
