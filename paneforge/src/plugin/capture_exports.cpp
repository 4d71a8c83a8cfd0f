// The client's capture controls: counters, the prioritized window and the four capture callbacks.
#include <cstddef>

#include "capture/capture_session.h"
#include "plugin/guarded_call.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"

namespace paneforge {
namespace {

// The client reads the atomics through the plain C record: same size, same order.
static_assert(sizeof(PaneforgeCaptureMetrics) == sizeof(CaptureMetrics));
static_assert(offsetof(PaneforgeCaptureMetrics, maxCopiesDurationMicroCurrentSecond) == 48);

template <class Slot, class Fn>
void SetSlot(const char* name, Slot& slot, Fn* callback) {
  GuardedVoidCall(name, EngineTest::Present, [&](Paneforge&) {
    if (callback) {
      slot.Set(callback);
    } else {
      slot.Clear();
    }
  });
}

}  // namespace
}  // namespace paneforge

using namespace paneforge;

extern "C" {

PF_API const PaneforgeCaptureMetrics* RurGetCaptureMetrics(void) {
  return GuardedCall("RurGetCaptureMetrics", static_cast<const PaneforgeCaptureMetrics*>(nullptr),
                 [] { return reinterpret_cast<const PaneforgeCaptureMetrics*>(&GetCaptureMetrics()); });
}

PF_API void RurSetPrioritizedWindow(int32_t windowId) {
  GuardedVoidCall("RurSetPrioritizedWindow", EngineTest::Present,
                  [&](Paneforge&) { SetRequestedPrioritizedWindow(windowId); });
}

PF_API void RurSetWindowFrameCapturedCallback(void (*callback)(int32_t windowId)) {
  SetSlot("RurSetWindowFrameCapturedCallback", GetClientCallbacks().frameCaptured, callback);
}

PF_API void RurSetWindowFrameCopiedCallback(void (*callback)(int32_t windowId)) {
  SetSlot("RurSetWindowFrameCopiedCallback", GetClientCallbacks().frameCopied, callback);
}

PF_API void RurSetWindowFrameSizeChangedCallback(void (*callback)(int32_t windowId, int32_t width, int32_t height)) {
  SetSlot("RurSetWindowFrameSizeChangedCallback", GetClientCallbacks().frameSizeChanged, callback);
}

PF_API void RurSetWindowCaptureIsStalledCallback(void (*callback)(int32_t windowId)) {
  SetSlot("RurSetWindowCaptureIsStalledCallback", GetClientCallbacks().captureStalled, callback);
}

}  // extern "C"
