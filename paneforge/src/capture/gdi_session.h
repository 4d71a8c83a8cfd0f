// The fallback capture of a window through GDI: one shared thread grabs every
// started session's window into a pixel buffer, and the copy pass uploads it.
// The frame-captured callback runs on that thread after the pass has released
// the GDI-list lock, so it may call any export. Once Finalize returns, no
// callback naming the session starts; Finalize waits for none still running.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "capture/callback_gate.h"
#include "capture/capture_session.h"
#include "w32/types.h"

namespace w32 {
struct ID3D11Device;
}

namespace paneforge {

class WindowCaptureSessionGDI final : public WindowCaptureSessionBase {
 public:
  // Never null: a null handle gives a null session.
  static std::shared_ptr<WindowCaptureSessionBase> CreateFromWindow(std::int32_t windowId, w32::HWND hwnd,
                                                                    w32::ID3D11Device* device);
  WindowCaptureSessionGDI() = default;
  ~WindowCaptureSessionGDI() override;

  void Finalize() override;
  bool IsNull() override { return false; }
  std::string TypeName() override { return "GDI"; }
  std::optional<std::u16string> DisplayName() override { return std::nullopt; }
  std::int32_t Width() override { return textureWidth_.load(); }
  std::int32_t Height() override { return textureHeight_.load(); }
  w32::steady_clock::time_point LastCopyTime() override;
  bool IsBorderRequired() override { return false; }
  bool IsCursorCaptured() override { return false; }
  bool IsCapturing(bool requireCopied) override;
  std::uint32_t GetPixel(std::int32_t x, std::int32_t y) override;
  bool GetPixels(std::uint8_t* out, std::int32_t x, std::int32_t y, std::int32_t width,
                 std::int32_t height) override;
  bool SetTargetTexture(w32::ID3D11Texture2D* texture) override;
  void SetMaxSizeLimits(std::int32_t, std::int32_t) override {}
  void SetIsBorderRequired(bool) override {}
  void SetIsCursorCaptured(bool) override {}
  void StartCapture(bool detectStall) override;
  void PauseCapture() override;
  void ResumeCapture() override;
  FrameCopyResult GetFrameAndCopyToTarget(bool force) override;
  nlohmann::json ToJson() override;

  // One grab (capture thread).
  bool CaptureFrame();
  void Close();

  // Whether the shared capture thread runs (tests).
  static bool CaptureThreadRunning();

 private:
  static void CaptureThreadFunc(std::uint64_t generation);
  FrameCopyResult CopyToTarget(bool& threw);

  w32::HWND hwnd_ = nullptr;
  w32::ID3D11Device* device_ = nullptr;
  w32::ID3D11Texture2D* target_ = nullptr;
  bool isPrintWindowFailed_ = false;
  std::mutex bufferLock_;
  std::mutex stateLock_;
  std::vector<std::uint8_t> buffer_;  // B, G, R, A, rows top-down; only grows
  w32::HBITMAP bitmap_ = nullptr;
  std::atomic<std::int32_t> bufferWidth_{0}, bufferHeight_{0};
  std::atomic<std::int32_t> offsetX_{0}, offsetY_{0};
  std::atomic<std::int32_t> textureWidth_{0}, textureHeight_{0};
  std::atomic<std::int64_t> lastCopyTime_{0};  // steady-clock nanoseconds
  std::atomic<bool> copied_{false}, hasNewFrame_{false};
  // Closed by Finalize; the capture thread asks by key, since it may outlive the session.
  CallbackGate callbacks_;
};

}  // namespace paneforge
