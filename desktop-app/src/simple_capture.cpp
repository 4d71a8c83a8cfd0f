#include "simple_capture.h"

#include "debug_print.h"
#include "w32/errors.h"

namespace DesktopApp {

using namespace w32;

namespace {

void Check(HRESULT hr) {
  if (hr < 0) throw hresult_error(hr);
}

}  // namespace

SimpleCapture::SimpleCapture(const wgc::IDirect3DDevice& device, const wgc::GraphicsCaptureItem& item)
    : item_(item), device_(device) {
  Check(wgc::GetDXGIInterfaceFromObject(device_, iid_of<ID3D11Device>(), reinterpret_cast<void**>(d3dDevice_.GetAddressOf())));
  d3dDevice_->GetImmediateContext(d3dContext_.GetAddressOf());
  const wgc::SizeInt32 size = item_.Size();

  ComPtr<IDXGIFactory2> factory;
  Check(CreateDXGIFactory2(0, iid_of<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf())));
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = static_cast<UINT>(size.Width);
  desc.Height = static_cast<UINT>(size.Height);
  desc.Format = static_cast<DXGI_FORMAT>(pixelFormat_);
  desc.Stereo = FALSE;
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  desc.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  desc.Flags = 0;
  Check(factory->CreateSwapChainForComposition(d3dDevice_.Get(), &desc, nullptr, swapChain_.GetAddressOf()));

  framePool_ = wgc::Direct3D11CaptureFramePool::Create(device_, pixelFormat_, 2, size);
  session_ = framePool_.CreateCaptureSession(item_);
  lastSize_ = size;
  frameArrived_ = framePool_.FrameArrived([this](const wgc::Direct3D11CaptureFramePool& sender) { OnFrameArrived(sender); });
}

void SimpleCapture::CheckClosed() const {
  if (closed_.load()) throw hresult_error(RO_E_CLOSED);
}

void SimpleCapture::StartCapture() {
  CheckClosed();
  session_.StartCapture();
}

wgc::GraphicsCaptureSession& SimpleCapture::Session() {
  CheckClosed();
  return session_;
}

composition::ICompositionSurface SimpleCapture::CreateSurface(const composition::Compositor& compositor) {
  CheckClosed();
  return composition::CreateCompositionSurfaceForSwapChain(compositor, swapChain_.Get());
}

void SimpleCapture::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  if (session_) session_.Close();
  if (framePool_) framePool_.Close();
  swapChain_ = nullptr;
  framePool_ = nullptr;
  session_ = nullptr;
  item_ = nullptr;
}

void SimpleCapture::OnFrameArrived(const wgc::Direct3D11CaptureFramePool& sender) {
  if (closed_.load()) return;
  bool newSize = false;
  {
    wgc::Direct3D11CaptureFramePool pool = sender;
    wgc::Direct3D11CaptureFrame frame = pool.TryGetNextFrame();
    if (!frame) return;
    const wgc::SizeInt32 size = frame.ContentSize();
    if (size.Width != lastSize_.Width || size.Height != lastSize_.Height) {
      // The window and the capture never block on a size change: no message box, one debug line.
      newSize = true;
      lastSize_ = size;
      DebugPrint(u"size = %d x %d", size.Width, size.Height);
      Check(swapChain_->ResizeBuffers(2, static_cast<UINT>(size.Width), static_cast<UINT>(size.Height),
                                      static_cast<DXGI_FORMAT>(pixelFormat_), 0));
    }
    ComPtr<ID3D11Texture2D> backBuffer;
    Check(swapChain_->GetBuffer(0, iid_of<ID3D11Texture2D>(), reinterpret_cast<void**>(backBuffer.GetAddressOf())));
    ComPtr<ID3D11Texture2D> surface = frame.Surface();
    d3dContext_->CopyResource(backBuffer.Get(), surface.Get());
    backBuffer = nullptr;
    frame.Close();
  }
  Check(swapChain_->Present(1, 0));
  if (newSize) framePool_.Recreate(device_, pixelFormat_, 2, lastSize_);
}

}  // namespace DesktopApp
