// Process-wide flags that hold back the debounced reload of the virtual monitor's set-up while
// the machine suspends or its display is off. Set and cleared by the power listener, by the
// removal of a real monitor and by PFAllowDisplayReloadAndReapply.
#pragma once

#include <atomic>

namespace paneforge {

std::atomic<bool>& SuspendSuppression();
std::atomic<bool>& DisplayOffSuppression();

}  // namespace paneforge
