// The window manager's events, which the manager's own parts, the layout manager and the input
// side subscribe to through the window-manager interface (kernel/components.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace paneforge {

class Window;

enum class WindowEvent : std::int32_t {
  WindowCreated = 0,
  WindowAdded = 1,
  DesktopAdded = 2,
  WindowInVDChanged = 3,
  WindowRectStateChanged = 4,
  WindowIsVirelithDisplayChanged = 5,
  WindowPropertiesChanged = 6,
  WindowShowStateChanged = 7,
  DesktopAppWindowAdded = 8,
  DesktopAppWindowRemoved = 9,
  WindowsUpdated = 10,
  ManipulationPassDone = 11,
  WindowLayoutDone = 12,
};
inline constexpr int kWindowEventCount = 13;

// The argument an event carries: a window, an id or pass count, or a flag.
struct EventArgument {
  std::shared_ptr<Window> window;
  std::int32_t value = 0;
  bool flag = false;
};

// Subscribers are called in subscription order on the firing thread while the slot's recursive
// lock is held, so a callback may subscribe or fire again on the same thread.
class EventSlot {
 public:
  using Callback = std::function<void(void* owner, const EventArgument&)>;
  void Subscribe(void* owner, Callback callback);
  // Removes every subscription of the owner.
  void Unsubscribe(void* owner);
  void Fire(const EventArgument& argument);
  std::size_t Count();

 private:
  std::recursive_mutex mutex_;
  std::vector<std::pair<void*, Callback>> subscriptions_;
};

}  // namespace paneforge
