// The render interface as a test sets it: a device of the test's own (or none) in place of the
// client's, which the engine's captures, icons and shared textures then use.
#pragma once

#include <memory>

#include "kernel/render_api.h"
#include "w32/d3d11.h"

namespace testsupport {

class FixedRenderAPI : public paneforge::RenderAPI {
 public:
  explicit FixedRenderAPI(w32::ID3D11Device* d) : device_(d) {}
  void ProcessDeviceEvent(w32::UnityGfxDeviceEventType, w32::IUnityInterfaces*) override {}
  w32::ID3D11Device* GetDevice() override { return device_; }

 private:
  w32::ID3D11Device* device_;
};

// Creates a hardware device into `device` and makes it the render interface's; S_OK on success.
inline w32::HRESULT UseNewRenderDevice(w32::ComPtr<w32::ID3D11Device>& device) {
  const w32::HRESULT hr =
      w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, w32::D3D11_SDK_VERSION,
                             device.GetAddressOf(), nullptr, nullptr);
  if (hr == w32::S_OK) paneforge::SetRenderAPI(std::make_shared<FixedRenderAPI>(device.Get()));
  return hr;
}

}  // namespace testsupport
