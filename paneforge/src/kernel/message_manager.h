// The message channel to the client: one callback, called on the sender's thread.
#pragma once

#include <cstdint>

#include "kernel/callback_slot.h"
#include "paneforge/paneforge.h"

namespace paneforge {

enum class MessageKind : std::int32_t {
  WindowAdded = 0,
  WindowRemoved = 1,
  WindowIconCaptured = 4,
  WindowMaximized = 6,
  WindowPropertiesChanged = 9,
  WindowStyleFlagsChanged = 10,
  SystemSuspending = 11,
  SystemResumed = 12,
  WorkstationLocked = 13,
  WorkstationUnlocked = 14,
  SecureDesktopEntered = 15,
  SecureDesktopLeft = 16,
  DisplayOn = 17,
  DisplayOff = 18,
  DisplayDimmed = 19,
  SystemTimeChanged = 20,
  DisplayDeviceArrived = 21,
  DisplayDeviceRemoved = 22,
  ProcessInaccessible = 23,
  WindowShowStateChanged = 24,
  WindowInVDChanged = 25,
  WindowRectStateChanged = 26,
  DesktopAdded = 27,
  WindowIsVirelithDisplayChanged = 28,
  ElevatedWindowFocused = 29,
  ElevatedWindowUnfocused = 30,
  InitEnumerationDone = 100,
  WindowsMovedToCenter = 101,
};

inline Message MakeMessage(MessageKind kind, std::int32_t windowId = -1, std::uint64_t value = 0) {
  return Message{static_cast<std::int32_t>(kind), windowId, value};
}

class MessageManager {
 public:
  // Wraps the client's pointer; a null pointer leaves the channel without a callback.
  void SetCallback(PFMessageCallback callback);
  // Calls the client's callback with a copy of the message, or logs that it was dropped.
  void Send(const Message& message) const;
  void ClearCallback();

 private:
  CallbackSlot<void(Message)> callback_;
};

}  // namespace paneforge
