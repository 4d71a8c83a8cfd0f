// The render interface: the client's Direct3D 11 device, obtained through
// Unity's native plug-in interface.
#pragma once

#include <memory>
#include <mutex>

#include "w32/unity.h"

namespace w32 {
struct ID3D11Device;
}

namespace paneforge {

class RenderAPI {
 public:
  virtual ~RenderAPI() = default;
  virtual void ProcessDeviceEvent(w32::UnityGfxDeviceEventType type, w32::IUnityInterfaces* interfaces) = 0;
  virtual w32::ID3D11Device* GetDevice() = 0;
};

// Holds the client's device; the pointer is borrowed (no reference taken).
class RenderAPI_D3D11 : public RenderAPI {
 public:
  void ProcessDeviceEvent(w32::UnityGfxDeviceEventType type, w32::IUnityInterfaces* interfaces) override;
  w32::ID3D11Device* GetDevice() override;

 private:
  std::mutex mutex_;
  w32::ID3D11Device* device_ = nullptr;
};

// The process-wide render interface (gs_renderAPI); null while there is no
// Direct3D 11 device.
std::shared_ptr<RenderAPI> GetRenderAPI();
void SetRenderAPI(std::shared_ptr<RenderAPI> api);

// The Unity interfaces kept from UnityPluginLoad to UnityPluginUnload.
w32::IUnityInterfaces* GetUnityInterfaces();
void SetUnityInterfaces(w32::IUnityInterfaces* interfaces);

// The client's device straight from the Unity interfaces, without the render
// interface; null when there are no interfaces or no IUnityGraphicsD3D11.
w32::ID3D11Device* GetUnityD3D11Device();

// Serialises every engine use of the client's immediate context (copy pass,
// pixel read-backs, icon copies): Direct3D 11 forbids concurrent use.
std::mutex& ImmediateContextLock();

// "{caller}() => {api}() failed with error code: {GetLastError()}" at error level.
void LogLastError(const char* caller, const char* api);

}  // namespace paneforge
