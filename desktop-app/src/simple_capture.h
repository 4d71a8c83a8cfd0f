// The desktop app's capture of one monitor into its window.
#pragma once

#include <atomic>

#include "w32/composition.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/wgc.h"

namespace DesktopApp {

// One capture session: each arrived frame is copied into a composition swap chain and presented.
class SimpleCapture {
 public:
  SimpleCapture(const w32::wgc::IDirect3DDevice& device, const w32::wgc::GraphicsCaptureItem& item);
  ~SimpleCapture() { Close(); }
  SimpleCapture(const SimpleCapture&) = delete;
  SimpleCapture& operator=(const SimpleCapture&) = delete;

  void StartCapture();
  w32::composition::ICompositionSurface CreateSurface(const w32::composition::Compositor& compositor);
  w32::wgc::GraphicsCaptureSession& Session();
  void OnFrameArrived(const w32::wgc::Direct3D11CaptureFramePool& sender);
  // Only the first call acts.
  void Close();

  w32::IDXGISwapChain1* SwapChain() const { return swapChain_.Get(); }

 private:
  void CheckClosed() const;

  w32::wgc::GraphicsCaptureItem item_;
  w32::wgc::Direct3D11CaptureFramePool framePool_;
  w32::wgc::GraphicsCaptureSession session_;
  w32::wgc::SizeInt32 lastSize_;
  w32::wgc::IDirect3DDevice device_;
  w32::ComPtr<w32::ID3D11Device> d3dDevice_;
  w32::ComPtr<w32::ID3D11DeviceContext> d3dContext_;
  w32::ComPtr<w32::IDXGISwapChain1> swapChain_;
  w32::wgc::DirectXPixelFormat pixelFormat_ = w32::wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized;
  w32::wgc::event_token frameArrived_;
  std::atomic<bool> closed_{false};
};

}  // namespace DesktopApp
