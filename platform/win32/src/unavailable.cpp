// Areas this build does not forward yet (see README.md): WinRT capture, UI Automation, GDI+. Their
// w32 forms are the layer's own objects, not the SDK's COM interfaces, so a call fails as on a
// Windows without the feature: E_NOTIMPL, REGDB_E_CLASSNOTREG, or an empty object. No SDK header
// here: only w32 names.
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/gdiplus.h"
#include "w32/uiautomation.h"
#include "w32/wgc.h"
#include "w32/winrt.h"

namespace w32 {

hresult_error::hresult_error(HRESULT code, std::u16string message)
    : code_(code), message_(std::move(message)), what_("hresult_error 0x") {
  static const char kHex[] = "0123456789abcdef";
  const auto value = static_cast<std::uint32_t>(code);
  for (int shift = 28; shift >= 0; shift -= 4) what_ += kHex[(value >> shift) & 0xF];
}



namespace Gdiplus {
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput*, void*) {
  if (token) *token = 0;
  return GenericError;
}
void GdiplusShutdown(ULONG_PTR) {}
}  // namespace Gdiplus
Gdiplus::Status GdipCreateBitmapFromFile(LPCWSTR, GpBitmap** bitmap) {
  if (bitmap) *bitmap = nullptr;
  return Gdiplus::GdiplusNotInitialized;
}
Gdiplus::Status GdipGetImageWidth(GpBitmap*, UINT*) { return Gdiplus::GdiplusNotInitialized; }
Gdiplus::Status GdipGetImageHeight(GpBitmap*, UINT*) { return Gdiplus::GdiplusNotInitialized; }
Gdiplus::Status GdipCreateHICONFromBitmap(GpBitmap*, HICON*) { return Gdiplus::GdiplusNotInitialized; }
Gdiplus::Status GdipDisposeImage(GpBitmap*) { return Gdiplus::GdiplusNotInitialized; }

namespace wgc {

HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice*, IDirect3DDevice* result) {
  if (result) *result = IDirect3DDevice();
  return E_NOTIMPL;
}
HRESULT GetActivationFactory(const std::u16string&, REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return REGDB_E_CLASSNOTREG;
}
// No object of these classes is ever made here (the factory is absent); their members answer as
// for a closed object.
SizeInt32 GraphicsCaptureItem::Size() const { return {}; }
std::u16string GraphicsCaptureItem::DisplayName() const { return {}; }
SizeInt32 Direct3D11CaptureFrame::ContentSize() const { return {}; }
ComPtr<ID3D11Texture2D> Direct3D11CaptureFrame::Surface() const { return {}; }
std::vector<RectInt32> Direct3D11CaptureFrame::DirtyRegions() const { return {}; }
void Direct3D11CaptureFrame::Close() { impl_.reset(); }
void GraphicsCaptureSession::StartCapture() { throw hresult_error(RO_E_CLOSED); }
bool GraphicsCaptureSession::IsCursorCaptureEnabled() const { return false; }
void GraphicsCaptureSession::IsCursorCaptureEnabled(bool) {}
bool GraphicsCaptureSession::IsBorderRequired() const { return false; }
void GraphicsCaptureSession::IsBorderRequired(bool) {}
void GraphicsCaptureSession::Close() { impl_.reset(); }
Direct3D11CaptureFramePool Direct3D11CaptureFramePool::CreateFreeThreaded(const IDirect3DDevice&, DirectXPixelFormat,
                                                                         std::int32_t, SizeInt32) {
  throw hresult_error(E_NOTIMPL);
}
void Direct3D11CaptureFramePool::Recreate(const IDirect3DDevice&, DirectXPixelFormat, std::int32_t, SizeInt32) {
  throw hresult_error(RO_E_CLOSED);
}
Direct3D11CaptureFrame Direct3D11CaptureFramePool::TryGetNextFrame() { return nullptr; }
event_token Direct3D11CaptureFramePool::FrameArrived(FrameArrivedHandler) { return {}; }
void Direct3D11CaptureFramePool::FrameArrived(event_token) {}
GraphicsCaptureSession Direct3D11CaptureFramePool::CreateCaptureSession(const GraphicsCaptureItem&) {
  throw hresult_error(RO_E_CLOSED);
}
void Direct3D11CaptureFramePool::Close() { impl_.reset(); }

}  // namespace wgc

}  // namespace w32
