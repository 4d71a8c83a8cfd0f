// How capture sessions are made. The capture kinds of the build fill these in
// (capture_factories.cpp, or capture_factories_gdi.cpp in the Windows build); a window record
// takes its session through them, and tests put their own in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture_session.h"
#include "w32/types.h"

namespace w32 {
struct ID3D11Device;
}

namespace paneforge {

// An empty entry or an empty result means that kind could not capture.
struct CaptureFactories {
  std::function<std::shared_ptr<WindowCaptureSessionBase>(std::int32_t id, w32::HMONITOR monitor,
                                                          w32::ID3D11Device* device, std::int32_t refreshRate)>
      vdFromMonitor;
  std::function<std::shared_ptr<WindowCaptureSessionBase>(std::int32_t id, w32::HMONITOR monitor,
                                                          w32::ID3D11Device* device)>
      wgcFromMonitor;
  std::function<std::shared_ptr<WindowCaptureSessionBase>(std::int32_t id, w32::HWND hwnd, w32::ID3D11Device* device)>
      wgcFromWindow;
  std::function<std::shared_ptr<WindowCaptureSessionBase>(std::int32_t id, w32::HWND hwnd, w32::ID3D11Device* device)>
      gdiFromWindow;
};
CaptureFactories& WindowCaptureFactories();

}  // namespace paneforge
