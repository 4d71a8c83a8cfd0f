// The implementations this build of the plug-in has. A subsystem joins the
// engine's phases by filling its entry here.
#include "capture/capture_session.h"
#include "common/utils.h"
#include "engine/components.h"
#include "virtual_display/virelith_display.h"

namespace paneforge {

ComponentFactory ProductComponents() {
  ComponentFactory f;
  f.findProductExecutablePath = [] { return FindProductExecutablePath(); };
  f.captureMetricsJson = [] { return CaptureMetricsJson(); };
  f.processCapturingInstances = [] { ProcessCapturingInstances(); };
  f.virtualDisplay = [](const std::string& deviceString, const VirtualDisplayParams& params) {
    return std::unique_ptr<VirtualDisplayComponent>(std::make_unique<VirelithDisplay>(deviceString, params));
  };
  return f;
}

}  // namespace paneforge
