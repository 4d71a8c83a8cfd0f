#include "capture/null_session.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

namespace paneforge {

std::shared_ptr<WindowCaptureSessionBase> WindowCaptureSessionNull::Create(std::int32_t windowId) {
  return std::make_shared<WindowCaptureSessionNull>(windowId);
}

void WindowCaptureSessionNull::LogCall(const char* operation) const {
  vlog::error("WindowCaptureSessionNull::{} called, but the session is not initialized. Window id: {}", operation,
                nullWindowId_);
}

std::optional<std::u16string> WindowCaptureSessionNull::DisplayName() {
  LogCall("DisplayName");
  return std::nullopt;
}
std::int32_t WindowCaptureSessionNull::Width() {
  LogCall("Width");
  return 0;
}
std::int32_t WindowCaptureSessionNull::Height() {
  LogCall("Height");
  return 0;
}
w32::steady_clock::time_point WindowCaptureSessionNull::LastCopyTime() {
  LogCall("LastCopyTime");
  return w32::steady_clock::now();
}
bool WindowCaptureSessionNull::IsBorderRequired() {
  LogCall("IsBorderRequired");
  return false;
}
bool WindowCaptureSessionNull::IsCursorCaptured() {
  LogCall("IsCursorCaptured");
  return false;
}
bool WindowCaptureSessionNull::IsCapturing(bool) {
  LogCall("IsCapturing");
  return false;
}
std::uint32_t WindowCaptureSessionNull::GetPixel(std::int32_t, std::int32_t) {
  LogCall("GetPixel");
  return 0;
}
bool WindowCaptureSessionNull::GetPixels(std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  LogCall("GetPixels");
  return false;
}
bool WindowCaptureSessionNull::SetTargetTexture(w32::ID3D11Texture2D*) {
  LogCall("SetTargetTexture");
  return false;
}
void WindowCaptureSessionNull::SetMaxSizeLimits(std::int32_t, std::int32_t) { LogCall("SetMaxSizeLimits"); }
void WindowCaptureSessionNull::SetIsBorderRequired(bool) { LogCall("SetIsBorderRequired"); }
void WindowCaptureSessionNull::SetIsCursorCaptured(bool) { LogCall("SetIsCursorCaptured"); }
void WindowCaptureSessionNull::StartCapture(bool) { LogCall("StartCapture"); }
void WindowCaptureSessionNull::PauseCapture() { LogCall("PauseCapture"); }
void WindowCaptureSessionNull::ResumeCapture() { LogCall("ResumeCapture"); }
FrameCopyResult WindowCaptureSessionNull::GetFrameAndCopyToTarget(bool) {
  LogCall("GetFrameAndCopyToTarget");
  return Exception;
}

}  // namespace paneforge
