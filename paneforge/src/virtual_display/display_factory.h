// The virtual display this build of the plug-in has.
#pragma once

#include <memory>
#include <string>

#include "kernel/components.h"

namespace paneforge {

std::unique_ptr<VirtualDisplayComponent> MakeVirtualDisplay(const std::string& deviceString,
                                                            const VirtualDisplayParams& params);

}  // namespace paneforge
