#include "kernel/render_api.h"

#include <atomic>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/errors.h"

using namespace w32;

namespace paneforge {

namespace {

std::mutex& RenderApiMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<RenderAPI>& RenderApiSlot() {
  static std::shared_ptr<RenderAPI>& api = *new std::shared_ptr<RenderAPI>;
  return api;
}

std::atomic<IUnityInterfaces*> g_unityInterfaces{nullptr};

}  // namespace

void RenderAPI_D3D11::ProcessDeviceEvent(UnityGfxDeviceEventType type, IUnityInterfaces* interfaces) {
  if (type != kUnityGfxDeviceEventInitialize) return;  // shutdown: the plug-in deletes us right after
  ID3D11Device* device = nullptr;
  if (interfaces)
    if (auto* d3d = interfaces->Get<IUnityGraphicsD3D11>(); d3d && d3d->GetDevice) device = d3d->GetDevice();
  std::lock_guard lk(mutex_);
  device_ = device;
}

ID3D11Device* RenderAPI_D3D11::GetDevice() {
  std::lock_guard lk(mutex_);
  return device_;
}

std::shared_ptr<RenderAPI> GetRenderAPI() {
  std::lock_guard lk(RenderApiMutex());
  return RenderApiSlot();
}

void SetRenderAPI(std::shared_ptr<RenderAPI> api) {
  std::shared_ptr<RenderAPI> old;
  {
    std::lock_guard lk(RenderApiMutex());
    old = std::exchange(RenderApiSlot(), std::move(api));
  }
}

IUnityInterfaces* GetUnityInterfaces() { return g_unityInterfaces.load(); }
void SetUnityInterfaces(IUnityInterfaces* interfaces) { g_unityInterfaces.store(interfaces); }

ID3D11Device* GetUnityD3D11Device() {
  auto* interfaces = GetUnityInterfaces();
  if (!interfaces) return nullptr;
  auto* d3d = interfaces->Get<IUnityGraphicsD3D11>();
  if (!d3d || !d3d->GetDevice) return nullptr;
  return d3d->GetDevice();
}

std::mutex& ImmediateContextLock() {
  static std::mutex m;
  return m;
}

void LogLastError(const char* caller, const char* api) {
  DWORD code = GetLastError();
  vlog::error("{}() => {}() failed with error code: {}", caller, api, code);
}

}  // namespace paneforge
