#include "kernel/window_events.h"

#include <algorithm>

namespace paneforge {

void EventSlot::Subscribe(void* owner, Callback callback) {
  if (!callback) return;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  subscriptions_.emplace_back(owner, std::move(callback));
}

void EventSlot::Unsubscribe(void* owner) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                      [&](const auto& s) { return s.first == owner; }),
                       subscriptions_.end());
}

void EventSlot::Fire(const EventArgument& argument) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  auto copy = subscriptions_;
  for (auto& [owner, cb] : copy) cb(owner, argument);
}

std::size_t EventSlot::Count() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return subscriptions_.size();
}

}  // namespace paneforge
