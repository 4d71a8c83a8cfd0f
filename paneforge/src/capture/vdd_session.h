// The virtual monitor's session: the driver writes the monitor's frames straight into the client's
// shared texture, so this session only tells the driver that the texture exists, ticks the
// frame-captured callback at the monitor's refresh rate and counts the copy pass's visits. Both
// callbacks pass the session's gate: once Finalize returns, none naming the session starts, and
// both threads have ended or been let go. The ticker reads only the state it shares with the
// session, so a ticker let go inside the client's callback may outlive the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/callback_gate.h"
#include "capture/capture_session.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/types.h"

namespace w32 {
struct ID3D11Device;
struct IDXGIOutput1;
}  // namespace w32

namespace paneforge {

// The driver's control device as this session uses it.
struct VDDevoze {
  // NOTIFY_SHARED_TEXTURE with the given input; false when the device cannot be opened or refuses.
  static bool SendCtlToDriver(const void* input, w32::DWORD size);
};

class MultiDisplayCaptureVDD final : public WindowCaptureSessionBase {
 public:
  // The monitor handle is not used: the session covers every virtual monitor. Never fails.
  static std::shared_ptr<WindowCaptureSessionBase> CreateFromMonitor(std::int32_t windowId, w32::HMONITOR monitor,
                                                                     w32::ID3D11Device* device,
                                                                     std::int32_t refreshRate);
  // The attempts and the waits before them.
  static constexpr std::int32_t kRepublishDelaysMs[] = {0, 100, 250, 500, 1000, 2000, 5000};

  MultiDisplayCaptureVDD() = default;
  ~MultiDisplayCaptureVDD() override;

  void Finalize() override;
  bool IsNull() override { return false; }
  std::string TypeName() override { return "MultiDisplayCapture"; }
  std::optional<std::u16string> DisplayName() override { return u"Devoze"; }
  // 0 without a virtual monitor (the rectangle is still at its empty extremes).
  std::int32_t Width() override { return Extent(left_, right_); }
  std::int32_t Height() override { return Extent(top_, bottom_); }
  w32::steady_clock::time_point LastCopyTime() override;
  bool IsBorderRequired() override { return false; }
  bool IsCursorCaptured() override { return false; }
  bool IsCapturing(bool) override { return live_->hasTexture.load(); }
  std::uint32_t GetPixel(std::int32_t, std::int32_t) override { return 0; }
  bool GetPixels(std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return false; }
  bool SetTargetTexture(w32::ID3D11Texture2D* texture) override;
  void SetMaxSizeLimits(std::int32_t, std::int32_t) override {}
  void SetIsBorderRequired(bool) override {}
  void SetIsCursorCaptured(bool) override {}
  void StartCapture(bool detectStall) override;
  void PauseCapture() override { live_->paused = true; }
  void ResumeCapture() override { live_->paused = false; }
  FrameCopyResult GetFrameAndCopyToTarget(bool force) override;
  nlohmann::json ToJson() override;

  bool Started() const { return live_->started.load(); }

 private:
  // What the ticker reads, shared with it.
  struct Live {
    std::int32_t windowId = 0;
    std::int32_t refreshRate = 60;
    std::atomic<bool> started{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> hasTexture{false};
    // The ticker and the copy pass raise callbacks outside every lock an export takes.
    CallbackGate callbacks;
  };
  struct VirtualMonitor {
    w32::RECT desktop{};
    w32::IDXGIOutput1* output = nullptr;  // kept, not used further
  };
  void Initialize(w32::ID3D11Device* device);
  std::int32_t Extent(std::int32_t from, std::int32_t to) const;
  static bool Announce();
  void RepublishWorker(const StopToken& stop);
  void StopThreads();
  static void Tick(Live& live, const StopToken& stop);

  const std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::int32_t refreshRate_ = 60;
  std::int32_t left_ = INT32_MAX, top_ = INT32_MAX, right_ = INT32_MIN, bottom_ = INT32_MIN;
  std::vector<VirtualMonitor> monitors_;
  w32::ID3D11Device* device_ = nullptr;
  std::mutex textureLock_;
  w32::ID3D11Texture2D* texture_ = nullptr;
  std::atomic<std::int64_t> lastCopyTime_{0};
  // Hands the threads over between a start and the stop; never held by the threads themselves.
  std::mutex threadsLock_;
  // Declared last: they stop (and join, or let go) before the fields they read go.
  StoppableThread republish_;
  StoppableThread ticker_;
};

}  // namespace paneforge
