// Plug-in-wide switches the engine writes and other parts read without a lock,
// and the client callback slots that PFFinalize clears.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/callback_slot.h"

namespace paneforge {

// Copied from PaneforgeParams.isMock by PFInitialize.
extern std::atomic<bool> g_isMock;

// The capture switches, copied at the end of a successful first phase.
extern std::atomic<bool> g_copyFrameOnce;
extern std::atomic<bool> g_countFramesOnly;
extern std::atomic<bool> g_copyDirtyRects;

// Client callbacks set through the exports; each is replaced and called race-free.
struct ClientCallbacks {
  CallbackSlot<void()> powerSuspend{"power suspend"};
  CallbackSlot<void()> powerResume{"power resume"};
  CallbackSlot<void(std::int32_t windowId)> frameCaptured{"frame captured"};
  CallbackSlot<void(std::int32_t windowId)> frameCopied{"frame copied"};
  CallbackSlot<void(std::int32_t windowId, std::int32_t width, std::int32_t height)> frameSizeChanged{
      "frame size changed"};
  CallbackSlot<void(std::int32_t windowId)> captureStalled{"capture stalled"};

  // PFFinalize's first step: the power callbacks, then the four capture callbacks.
  void ClearAll() {
    powerSuspend.Clear();
    powerResume.Clear();
    frameCaptured.Clear();
    frameCopied.Clear();
    frameSizeChanged.Clear();
    captureStalled.Clear();
  }
};

// Never destroyed: capture threads and the client's render thread may raise them during static
// destruction.
ClientCallbacks& GetClientCallbacks();

}  // namespace paneforge
