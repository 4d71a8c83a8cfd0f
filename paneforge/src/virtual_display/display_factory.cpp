// The full build: the virtual monitor of the display driver.
#include "virtual_display/display_factory.h"

#include "virtual_display/virelith_display.h"

namespace paneforge {

std::unique_ptr<VirtualDisplayComponent> MakeVirtualDisplay(const std::string& deviceString,
                                                            const VirtualDisplayParams& params) {
  return std::make_unique<VirelithDisplay>(deviceString, params);
}

}  // namespace paneforge
