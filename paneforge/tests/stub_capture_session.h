// A capture session that does nothing, quietly: test and benchmark sessions override what they
// exercise.
#pragma once

#include "capture/capture_session.h"

namespace testsupport {

class StubCaptureSession : public paneforge::WindowCaptureSessionBase {
 public:
  void Finalize() override {}
  bool IsNull() override { return false; }
  std::string TypeName() override { return "Stub"; }
  std::optional<std::u16string> DisplayName() override { return std::nullopt; }
  std::int32_t Width() override { return 0; }
  std::int32_t Height() override { return 0; }
  w32::steady_clock::time_point LastCopyTime() override { return {}; }
  bool IsBorderRequired() override { return false; }
  bool IsCursorCaptured() override { return false; }
  bool IsCapturing(bool) override { return false; }
  std::uint32_t GetPixel(std::int32_t, std::int32_t) override { return 0; }
  bool GetPixels(std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return false; }
  bool SetTargetTexture(w32::ID3D11Texture2D*) override { return false; }
  void SetMaxSizeLimits(std::int32_t, std::int32_t) override {}
  void SetIsBorderRequired(bool) override {}
  void SetIsCursorCaptured(bool) override {}
  void StartCapture(bool) override {}
  void PauseCapture() override {}
  void ResumeCapture() override {}
  paneforge::FrameCopyResult GetFrameAndCopyToTarget(bool) override { return paneforge::NoNewFrame; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
};

}  // namespace testsupport
