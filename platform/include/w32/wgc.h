// Windows.Graphics.Capture: capture items for a window or a monitor, free-threaded frame pools on
// a Direct3D 11 device, capture sessions and frames. Frames arrive only when the control side
// presents them (w32/ctl/wgc.h); FrameArrived then runs on the pool's own thread.
// Framework errors are thrown as w32::hresult_error, as the C++ projection does.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

inline constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013u);

class hresult_error : public std::exception {
 public:
  explicit hresult_error(HRESULT code, std::u16string message = {});
  HRESULT code() const noexcept { return code_; }
  const std::u16string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HRESULT code_;
  std::u16string message_;
  std::string what_;
};

namespace wgc {

struct SizeInt32 {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  friend bool operator==(const SizeInt32&, const SizeInt32&) = default;
};

struct RectInt32 {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  friend bool operator==(const RectInt32&, const RectInt32&) = default;
};

enum class DirectXPixelFormat : std::int32_t { B8G8R8A8UIntNormalized = 87 };

struct event_token {
  std::int64_t value = 0;
  explicit operator bool() const noexcept { return value != 0; }
};

struct DeviceImpl;
struct ItemImpl;
struct PoolImpl;
struct SessionImpl;
struct FrameImpl;

// The framework's wrapper of a Direct3D device (IDirect3DDevice).
class IDirect3DDevice {
 public:
  IDirect3DDevice() = default;
  explicit IDirect3DDevice(std::shared_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  const std::shared_ptr<DeviceImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<DeviceImpl> impl_;
};

// Wraps the device behind an IDXGIDevice; *result is empty on failure.
HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgiDevice, IDirect3DDevice* result);
// IDirect3DDxgiInterfaceAccess::GetInterface: the wrapped device under one of its interfaces.
HRESULT GetDXGIInterfaceFromObject(const IDirect3DDevice& device, REFIID iid, void** result);

class GraphicsCaptureItem {
 public:
  GraphicsCaptureItem() = default;
  GraphicsCaptureItem(std::nullptr_t) {}
  explicit GraphicsCaptureItem(std::shared_ptr<ItemImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  SizeInt32 Size() const;
  std::u16string DisplayName() const;  // a monitor's GDI device name; "" for windows and all displays
  event_token Closed(std::function<void()> handler) const;
  void Closed(event_token token) const;
  const std::shared_ptr<ItemImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ItemImpl> impl_;
};

// The activation factory of "Windows.Graphics.Capture.GraphicsCaptureItem" seen through its Win32
// interop interface.
struct IGraphicsCaptureItemInterop : IUnknown {
  static constexpr IID kIID = GuidFromString("{3628e81b-3cac-4c60-b7f4-23ce0e0c3356}");
  // A null monitor means all displays. E_INVALIDARG for a handle that is not a window or monitor.
  virtual HRESULT CreateForWindow(HWND window, GraphicsCaptureItem* result) = 0;
  virtual HRESULT CreateForMonitor(HMONITOR monitor, GraphicsCaptureItem* result) = 0;

 protected:
  ~IGraphicsCaptureItemInterop() = default;
};

// RoGetActivationFactory for the capture item's class; REGDB_E_CLASSNOTREG when capture is off.
HRESULT GetActivationFactory(const std::u16string& className, REFIID iid, void** factory);
bool GraphicsCaptureSessionIsSupported();

class Direct3D11CaptureFrame {
 public:
  Direct3D11CaptureFrame() = default;
  Direct3D11CaptureFrame(std::nullptr_t) {}
  explicit Direct3D11CaptureFrame(std::shared_ptr<FrameImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  SizeInt32 ContentSize() const;
  // The surface as an ID3D11Texture2D with a reference added (the caller releases it).
  ComPtr<ID3D11Texture2D> Surface() const;
  std::vector<RectInt32> DirtyRegions() const;
  std::int64_t SystemRelativeTime() const;  // 100-ns units
  void Close();

 private:
  std::shared_ptr<FrameImpl> impl_;
};

class GraphicsCaptureSession {
 public:
  GraphicsCaptureSession() = default;
  GraphicsCaptureSession(std::nullptr_t) {}
  explicit GraphicsCaptureSession(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void StartCapture();
  bool IsCursorCaptureEnabled() const;
  void IsCursorCaptureEnabled(bool value);
  bool IsBorderRequired() const;
  void IsBorderRequired(bool value);
  void Close();

 private:
  std::shared_ptr<SessionImpl> impl_;
};

class Direct3D11CaptureFramePool {
 public:
  Direct3D11CaptureFramePool() = default;
  Direct3D11CaptureFramePool(std::nullptr_t) {}
  explicit Direct3D11CaptureFramePool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Events on the calling thread's dispatcher queue (w32/composition.h), inside its message loop;
  // RPC_E_WRONG_THREAD without one.
  static Direct3D11CaptureFramePool Create(const IDirect3DDevice& device, DirectXPixelFormat format,
                                           std::int32_t numberOfBuffers, SizeInt32 size);
  // Events on a thread of the pool's own, one at a time and in order (a handler held up holds up no
  // other pool); the thread ends with the pool, after the handler in hand (Close does not wait).
  static Direct3D11CaptureFramePool CreateFreeThreaded(const IDirect3DDevice& device, DirectXPixelFormat format,
                                                       std::int32_t numberOfBuffers, SizeInt32 size);
  void Recreate(const IDirect3DDevice& device, DirectXPixelFormat format, std::int32_t numberOfBuffers,
                SizeInt32 size);
  // Null when no frame is waiting.
  Direct3D11CaptureFrame TryGetNextFrame();
  using FrameArrivedHandler = std::function<void(const Direct3D11CaptureFramePool& sender)>;
  event_token FrameArrived(FrameArrivedHandler handler);
  void FrameArrived(event_token token);
  GraphicsCaptureSession CreateCaptureSession(const GraphicsCaptureItem& item);
  void Close();

 private:
  std::shared_ptr<PoolImpl> impl_;
};

}  // namespace wgc
}  // namespace w32
