// The message channel to the client: one callback, called on the sender's thread.
#pragma once

#include <cstdint>

#include "kernel/callback_slot.h"
#include "paneforge/paneforge.h"

namespace paneforge {

enum class MessageKind : std::int32_t {
  WindowAdded = PF_MSG_WINDOW_ADDED,
  WindowRemoved = PF_MSG_WINDOW_REMOVED,
  WindowIconCaptured = PF_MSG_WINDOW_ICON_CAPTURED,
  WindowMaximized = PF_MSG_WINDOW_MAXIMIZED,
  WindowPropertiesChanged = PF_MSG_WINDOW_PROPERTIES_CHANGED,
  WindowStyleFlagsChanged = PF_MSG_WINDOW_STYLE_FLAGS_CHANGED,
  SystemSuspending = PF_MSG_SYSTEM_SUSPENDING,
  SystemResumed = PF_MSG_SYSTEM_RESUMED,
  WorkstationLocked = PF_MSG_WORKSTATION_LOCKED,
  WorkstationUnlocked = PF_MSG_WORKSTATION_UNLOCKED,
  SecureDesktopEntered = PF_MSG_SECURE_DESKTOP_ENTERED,
  SecureDesktopLeft = PF_MSG_SECURE_DESKTOP_LEFT,
  DisplayOn = PF_MSG_DISPLAY_ON,
  DisplayOff = PF_MSG_DISPLAY_OFF,
  DisplayDimmed = PF_MSG_DISPLAY_DIMMED,
  SystemTimeChanged = PF_MSG_SYSTEM_TIME_CHANGED,
  DisplayDeviceArrived = PF_MSG_DISPLAY_DEVICE_ARRIVED,
  DisplayDeviceRemoved = PF_MSG_DISPLAY_DEVICE_REMOVED,
  ProcessInaccessible = PF_MSG_PROCESS_INACCESSIBLE,
  WindowShowStateChanged = PF_MSG_WINDOW_SHOW_STATE_CHANGED,
  WindowInVDChanged = PF_MSG_WINDOW_IN_VD_CHANGED,
  WindowRectStateChanged = PF_MSG_WINDOW_RECT_STATE_CHANGED,
  DesktopAdded = PF_MSG_DESKTOP_ADDED,
  WindowIsVirelithDisplayChanged = PF_MSG_WINDOW_IS_VIRELITH_DISPLAY_CHANGED,
  ElevatedWindowFocused = PF_MSG_ELEVATED_WINDOW_FOCUSED,
  ElevatedWindowUnfocused = PF_MSG_ELEVATED_WINDOW_UNFOCUSED,
  InitEnumerationDone = PF_MSG_INIT_ENUMERATION_DONE,
  WindowsMovedToCenter = PF_MSG_WINDOWS_MOVED_TO_CENTER,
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
  CallbackSlot<void(Message)> callback_{"message"};
};

}  // namespace paneforge
