// The gesture pipeline behind the engine's touchpad listener (listener, both recognisers, the axis
// filter, the client's callbacks). Windows' own gesture settings live in desktop_state/.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "input/touchpad_listener.h"
#include "input/touchpad_recognizer.h"
#include "paneforge/contracts/input.h"

namespace paneforge {

class TouchpadGesturePipeline final : public TouchpadGestureManager {
 public:
  TouchpadGesturePipeline();
  ~TouchpadGesturePipeline() override;
  bool Start(GestureCallback onGesture) override;
  bool Start(GestureInteropCallback interop) override;
  void Stop() override;

  // The pipeline's steps, on the listener thread.
  void OnReport(const TouchpadReport& frame);
  void OnGesture(const GestureEvent& event);
  void ForwardToInterop(const GestureEvent& event);

 private:
  bool StartLocked(GestureCallback onGesture);

  TouchpadRawInputListener listener_;
  MultiFingerGestureRecognizer multi_;
  BasicGestureRecognizer basic_;
  AxisLockFilter filter_;
  GestureCallback eventCallback_;
  std::atomic<GestureInteropCallback> interop_{nullptr};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
};

}  // namespace paneforge
