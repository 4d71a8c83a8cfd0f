// The client's capture controls: counters, the prioritized window and the four capture callbacks.
#include <cstddef>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_session.h"
#include "capture/shared_texture.h"
#include "plugin/guarded_call.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "paneforge/paneforge.h"
#include "w32/d3d11.h"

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

PF_API void* RurCreateSharedTexture(int32_t index, int32_t width, int32_t height) {
  return GuardedCall("RurCreateSharedTexture", static_cast<void*>(nullptr), [&]() -> void* {
    auto api = GetRenderAPI();
    if (!api) return nullptr;
    w32::ID3D11Device* device = api->GetDevice();
    if (!device) {
      vlog::error("RurCreateSharedTexture: RenderAPI device is null");
      return nullptr;
    }
    w32::ComPtr<w32::ID3D11Device1> device1;
    w32::HRESULT hr = device->QueryInterface(w32::iid_of<w32::ID3D11Device1>(),
                                             reinterpret_cast<void**>(device1.GetAddressOf()));
    if (w32::FAILED(hr) || !device1) {
      vlog::error("Failed to query ID3D11Device1. HR: 0x{:08X}", static_cast<std::uint32_t>(hr));
      return nullptr;
    }
    return CreateNamedSharedTexture(device1.Get(), index, width, height);
  });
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
