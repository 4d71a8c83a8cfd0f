// Capture of a window or a monitor through Windows.Graphics.Capture: frames
// arrive in a free-threaded pool on the client's device and the copy pass
// copies the newest into the client's texture on the GPU. Every client callback
// passes the session's gate: once Finalize returns, none naming the session
// starts. The framework's thread holds the session while its handler runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "capture/callback_gate.h"
#include "capture/capture_session.h"
#include "w32/wgc.h"

namespace paneforge {

class WindowCaptureSessionWGC final : public WindowCaptureSessionBase {
 public:
  // Never null: a failed creation gives a null session for the window id.
  static std::shared_ptr<WindowCaptureSessionBase> CreateFromWindow(std::int32_t windowId, w32::HWND hwnd,
                                                                    w32::ID3D11Device* device);
  static std::shared_ptr<WindowCaptureSessionBase> CreateFromMonitor(std::int32_t windowId, w32::HMONITOR monitor,
                                                                     w32::ID3D11Device* device);
  static w32::wgc::GraphicsCaptureItem CreateCaptureItemForWindow(w32::HWND hwnd);
  static w32::wgc::GraphicsCaptureItem CreateCaptureItemForMonitor(w32::HMONITOR monitor);

  WindowCaptureSessionWGC() = default;
  ~WindowCaptureSessionWGC() override;

  void Initialize(std::int32_t windowId, const w32::wgc::GraphicsCaptureItem& item, w32::ID3D11Device* device);
  void OnFrameArrived(const w32::wgc::Direct3D11CaptureFramePool& pool);
  void Close();

  void Finalize() override;
  bool IsNull() override { return false; }
  std::string TypeName() override { return "WGC"; }
  std::optional<std::u16string> DisplayName() override;
  std::int32_t Width() override { return lastWidth_.load(); }
  std::int32_t Height() override { return lastHeight_.load(); }
  w32::steady_clock::time_point LastCopyTime() override;
  bool IsBorderRequired() override;
  bool IsCursorCaptured() override;
  bool IsCapturing(bool requireCopied) override;
  std::uint32_t GetPixel(std::int32_t x, std::int32_t y) override;
  bool GetPixels(std::uint8_t* out, std::int32_t x, std::int32_t y, std::int32_t width,
                 std::int32_t height) override;
  bool SetTargetTexture(w32::ID3D11Texture2D* texture) override;
  void SetMaxSizeLimits(std::int32_t maxWidth, std::int32_t maxHeight) override;
  void SetIsBorderRequired(bool required) override;
  void SetIsCursorCaptured(bool captured) override;
  void StartCapture(bool detectStall) override;
  void PauseCapture() override;
  void ResumeCapture() override;
  FrameCopyResult GetFrameAndCopyToTarget(bool force) override;
  nlohmann::json ToJson() override;

 private:
  FrameCopyResult CopyFrame(std::int64_t callCount, w32::steady_clock::time_point now);

  w32::wgc::GraphicsCaptureItem item_;
  w32::wgc::Direct3D11CaptureFramePool framePool_;
  w32::wgc::GraphicsCaptureSession session_;
  w32::ID3D11Device* device_ = nullptr;
  w32::wgc::IDirect3DDevice d3dDevice_;
  std::mutex objectsLock_;  // the framework objects against Close
  std::atomic<std::int32_t> lastWidth_{0}, lastHeight_{0};
  std::mutex targetLock_;
  w32::ID3D11Texture2D* target_ = nullptr;
  std::atomic<std::int32_t> maxWidth_{0}, maxHeight_{0};
  std::atomic<bool> detectStall_{false};
  std::atomic<std::int64_t> lastCopyTime_{0}, lastFrameTime_{0};
  std::atomic<bool> hasFrame_{false}, copied_{false};
  w32::wgc::event_token frameArrivedToken_;
  bool finalized_ = false;
  // The framework thread and the copy pass raise callbacks outside every lock an export takes.
  CallbackGate callbacks_;
};

// Runs a framework call sequence under a name; false when it threw (logged).
bool GuardedFrameworkCall(const char* name, const std::function<void()>& fn);

}  // namespace paneforge
