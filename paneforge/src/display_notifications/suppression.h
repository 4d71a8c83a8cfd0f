// Process-wide flags that hold back the debounced reload of the virtual monitor's set-up while
// the machine suspends or its display is off. Set and cleared by the power listener, by the
// removal of a real monitor and by PFAllowDisplayReloadAndReapply.
#pragma once

#include <atomic>
#include <cstdint>

namespace paneforge {

std::atomic<bool>& SuspendSuppression();
std::atomic<bool>& DisplayOffSuppression();

// Sets one of the two flags; each setting counts as a new hold.
void ArmSuppression(std::atomic<bool>& flag);
// The holds the flag has had so far: a fail-open timer notes them when its resume or display-on
// starts it.
std::uint64_t SuppressionHolds(const std::atomic<bool>& flag);
// The fail-open step: clears the flag unless it was set again since `holds` was noted; true when
// it cleared a set flag.
bool FailOpenSuppression(std::atomic<bool>& flag, std::uint64_t holds);

}  // namespace paneforge
