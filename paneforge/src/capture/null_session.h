// The placeholder session of a window without a working capture.
#pragma once

#include "capture/capture_session.h"

namespace paneforge {

class WindowCaptureSessionNull final : public WindowCaptureSessionBase {
 public:
  explicit WindowCaptureSessionNull(std::int32_t windowId) : nullWindowId_(windowId) {}
  static std::shared_ptr<WindowCaptureSessionBase> Create(std::int32_t windowId);

  void Finalize() override {}
  bool IsNull() override { return true; }
  std::string TypeName() override { return "Null"; }
  std::optional<std::u16string> DisplayName() override;
  std::int32_t Width() override;
  std::int32_t Height() override;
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
  nlohmann::json ToJson() override { return {{"isNull", true}}; }

 private:
  void LogCall(const char* operation) const;
  std::int32_t nullWindowId_;
};

}  // namespace paneforge
