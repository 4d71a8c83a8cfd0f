// Short-lived threads that callers start and do not wait for (fail-open
// timers, the DPI worker, focus and cursor retries, layout-restore windows).
// They are still owned: each registers here, waits only on its cancellable
// token, and teardown cancels and joins them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace paneforge {

class CancelToken {
 public:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Cancelled() const;
  // Waits on the platform clock; true when the time passed, false when cancelled first.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  std::shared_ptr<State> state_;
};

namespace detached {

// Starts `work` on a new thread named `name` and returns at once; false when
// the thread cannot be started. Exceptions from `work` are logged.
bool Start(std::string name, std::function<void(const CancelToken&)> work);

// Cancels every registered thread and joins them; threads that have not ended
// within `guard` (platform clock) are logged and left to end on their own.
void CancelAndJoinAll(std::chrono::milliseconds guard = std::chrono::milliseconds(3000));

// Registered threads that have not ended.
std::size_t Running();

}  // namespace detached
}  // namespace paneforge
