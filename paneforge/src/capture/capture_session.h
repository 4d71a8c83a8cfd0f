// What every capture session has in common: the session interface, the
// process-wide registry of live sessions, the capture metrics, the prioritized
// window and the per-frame copy pass that moves new frames into the client's
// textures on the render thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/clock.h"

namespace w32 {
struct ID3D11Texture2D;
}

namespace paneforge {

enum FrameCopyResult : std::int32_t {
  Copied = 0,
  NoNewFrame = 1,
  Paused = 2,
  TooEarly = 3,
  Exception = -1,
  NoTargetTexture = -2,
  NoFrame = -3,
  SizeMismatch = -4,
  FormatMismatch = -5,
  NoDevice = -6,
  NoDeviceContext = -7,
  InvalidBuffer = -8,
};

class WindowCaptureSessionBase : public std::enable_shared_from_this<WindowCaptureSessionBase> {
 public:
  virtual ~WindowCaptureSessionBase() = default;
  virtual void Finalize() = 0;
  virtual bool IsNull() = 0;
  virtual std::string TypeName() = 0;
  virtual std::optional<std::u16string> DisplayName() = 0;
  virtual std::int32_t Width() = 0;
  virtual std::int32_t Height() = 0;
  virtual w32::steady_clock::time_point LastCopyTime() = 0;
  virtual bool IsBorderRequired() = 0;
  virtual bool IsCursorCaptured() = 0;
  virtual bool IsCapturing(bool requireCopied) = 0;
  virtual std::uint32_t GetPixel(std::int32_t x, std::int32_t y) = 0;
  virtual bool GetPixels(std::uint8_t* out, std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height) = 0;
  virtual bool SetTargetTexture(w32::ID3D11Texture2D* texture) = 0;
  virtual void SetMaxSizeLimits(std::int32_t maxWidth, std::int32_t maxHeight) = 0;
  virtual void SetIsBorderRequired(bool required) = 0;
  virtual void SetIsCursorCaptured(bool captured) = 0;
  virtual void StartCapture(bool detectStall) = 0;
  virtual void PauseCapture() = 0;
  virtual void ResumeCapture() = 0;
  virtual FrameCopyResult GetFrameAndCopyToTarget(bool force) = 0;
  virtual nlohmann::json ToJson() = 0;

  std::int32_t SessionId() const { return sessionId_; }
  std::int32_t WindowId() const { return windowId_; }
  // The per-session counters, in this order; the client reads them through the
  // pointer to the first while the session lives.
  enum Metric : std::size_t { CapturesTotal = 0, CapturesInLastSecond = 1, CapturesInCurrentSecond = 2, MetricCount };
  std::atomic<std::int32_t>* Metrics() { return metrics_; }

  // The one-second roll-over of the per-session counters.
  void RollOverSecond();

 protected:
  // One captured frame: the process-wide and this session's counters.
  void CountCapture();
  // One copy into the target.
  static void CountCopy();
  // Pause and resume for the capture kinds: the process-wide count of active
  // sessions (started and not paused) follows. Both throw RO_E_CLOSED once closed.
  void PauseCounted();
  void ResumeCounted();

  std::int32_t sessionId_ = 0;
  std::int32_t windowId_ = 0;
  std::atomic<std::int32_t> metrics_[MetricCount] = {};
  std::atomic<bool> started_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_{false};
};

// The process-wide capture and copy counters whose address the client gets.
struct CaptureMetrics {
  std::atomic<std::int32_t> captureInstancesAll{0};
  std::atomic<std::int32_t> captureInstancesActive{0};
  std::atomic<std::int32_t> capturesTotal{0};
  std::atomic<std::int32_t> capturesInLastSecond{0};
  std::atomic<std::int32_t> copiesInFrame{0};
  std::atomic<std::int32_t> copiesTotal{0};
  std::atomic<std::int32_t> copiesInLastSecond{0};
  std::atomic<std::int32_t> maxCopiesInFrame{0};
  std::atomic<std::int32_t> maxCopiesDurationMicro{0};
  std::atomic<std::int32_t> capturesInCurrentSecond{0};
  std::atomic<std::int32_t> copiesInCurrentSecond{0};
  std::atomic<std::int32_t> maxCopiesInFrameCurrentSecond{0};
  std::atomic<std::int32_t> maxCopiesDurationMicroCurrentSecond{0};
};
static_assert(sizeof(CaptureMetrics) == 52);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::int32_t>) == 4);

CaptureMetrics& GetCaptureMetrics();
// Fields 1 to 4 and 6 to 9 under their names.
nlohmann::json CaptureMetricsJson();

// Session ids: the first output of a freshly seeded mt19937.
std::int32_t GenerateCaptureSessionId();

// The registry of live sessions (null sessions are never listed).
std::mutex& CaptureSessionListLock();
// Callers that already hold the lock use the Locked forms.
void RegisterCaptureSession(std::shared_ptr<WindowCaptureSessionBase> session);
// Removes the first entry holding this session; false when it was not there.
bool UnregisterCaptureSession(const WindowCaptureSessionBase* session);
bool UnregisterCaptureSessionLocked(const WindowCaptureSessionBase* session);
std::vector<std::shared_ptr<WindowCaptureSessionBase>> RegisteredCaptureSessions();

// The prioritized window: the id the client asks for and the one in force.
void SetRequestedPrioritizedWindow(std::int32_t windowId);
std::int32_t RequestedPrioritizedWindow();
std::int32_t EffectivePrioritizedWindow();

// The copy pass (render thread) and its choice of the next session.
void ProcessCapturingInstances();
std::shared_ptr<WindowCaptureSessionBase> SelectNextCaptureSession(
    std::vector<std::shared_ptr<WindowCaptureSessionBase>>& candidates);

// Resets metrics, ids and the one-second bookkeeping (tests and benchmarks).
void ResetCaptureStateForTesting();

}  // namespace paneforge
