// Short-lived threads that callers start and do not wait for (fail-open
// timers, the DPI worker, focus and cursor retries, layout-restore windows).
// They are still owned: each is a StoppableThread registered here, waits only
// on its stop token, and teardown stops and joins them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "virelith/support/stoppable_thread.h"

namespace paneforge {

namespace detached {

// Starts `work` on a new thread named `name` and returns at once; false when
// the thread cannot be started. Exceptions from `work` are logged.
bool Start(std::string name, std::function<void(const StopToken&)> work);

// Cancels every registered thread and joins them; threads that have not ended
// within `guard` (platform clock) are logged and left to end on their own.
void CancelAndJoinAll(std::chrono::milliseconds guard = std::chrono::milliseconds(3000));

// Registered threads that have not ended.
std::size_t Running();

}  // namespace detached
}  // namespace paneforge
