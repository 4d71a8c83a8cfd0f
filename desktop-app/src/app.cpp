#include "app.h"

#include "w32/errors.h"
#include "w32/msgbox.h"
#include "w32/strings.h"

namespace DesktopApp {

using namespace w32;

namespace {

ComPtr<ID3D11Device> CreateD3DDevice() {
  ComPtr<ID3D11Device> device;
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                 0, D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr);
  if (hr == DXGI_ERROR_UNSUPPORTED)
    hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                           D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr);
  if (hr < 0) throw hresult_error(hr);
  return device;
}

wgc::IDirect3DDevice WrapDevice(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  HRESULT hr = device->QueryInterface(iid_of<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf()));
  if (hr < 0) throw hresult_error(hr);
  wgc::IDirect3DDevice wrapped;
  hr = wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &wrapped);
  if (hr < 0) throw hresult_error(hr);
  return wrapped;
}

}  // namespace

App::App(const composition::ContainerVisual& root) : compositor_(composition::CompositorOf(root)) {
  root_ = compositor_.CreateContainerVisual();
  root_.RelativeSizeAdjustment({1, 1});
  content_ = compositor_.CreateSpriteVisual();
  content_.AnchorPoint({0.5f, 0.5f});
  content_.RelativeOffsetAdjustment({0.5f, 0.5f, 0});
  content_.RelativeSizeAdjustment({1, 1});
  content_.Size({0, 0});
  brush_ = compositor_.CreateSurfaceBrush();
  brush_.HorizontalAlignmentRatio(0.5f);
  brush_.VerticalAlignmentRatio(0.5f);
  brush_.Stretch(composition::CompositionStretch::Uniform);
  content_.Brush(brush_);
  root.Children().InsertAtTop(root_);
  root_.Children().InsertAtTop(content_);
  auto d3d = CreateD3DDevice();
  device_ = WrapDevice(d3d.Get());
}

wgc::GraphicsCaptureItem App::TryStartCaptureFromMonitorHandle(HMONITOR monitor) {
  wgc::GraphicsCaptureItem item = nullptr;
  try {
    wgc::IGraphicsCaptureItemInterop* interop = nullptr;
    HRESULT hr = wgc::GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                           iid_of<wgc::IGraphicsCaptureItemInterop>(), reinterpret_cast<void**>(&interop));
    if (hr < 0) throw hresult_error(hr);
    hr = interop->CreateForMonitor(monitor, &item);
    interop->Release();
    if (hr < 0) throw hresult_error(hr);
    StartCaptureFromItem(item);
  } catch (const hresult_error& e) {
    std::u16string text = e.message().empty() ? ToUtf16(e.what()) : e.message();
    MessageBoxW(nullptr, text.c_str(), kAppTitle, MB_ICONERROR);
  }
  return item;
}

void App::StartCaptureFromItem(const wgc::GraphicsCaptureItem& item) {
  capture_ = std::make_unique<SimpleCapture>(device_, item);
  capture_->Session().IsBorderRequired(false);
  capture_->Session().IsCursorCaptureEnabled(true);
  brush_.Surface(capture_->CreateSurface(compositor_));
  capture_->StartCapture();
}

void App::StopCapture() {
  if (!capture_) return;
  capture_->Close();
  capture_ = nullptr;
  brush_.Surface(composition::ICompositionSurface());
}

}  // namespace DesktopApp
