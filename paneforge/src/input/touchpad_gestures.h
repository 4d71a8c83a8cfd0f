// The gesture pipeline behind the engine's touchpad listener (listener, both recognisers, the axis
// filter, the client's callbacks). Windows' own gesture settings live in desktop_state/.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "input/touchpad_listener.h"
#include "virelith/support/client_code.h"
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

  // The pipeline's steps, on the listener thread. The recognisers and the filter run under the
  // pipeline's lock; the gestures they found go to the client once it is released, so Stop never
  // waits for the client's code and a listener let go inside it finds the pipeline's state whole.
  void OnReport(const TouchpadReport& frame);
  void OnGesture(const GestureEvent& event);
  void ForwardToInterop(const GestureEvent& event);

 private:
  bool StartLocked(GestureCallback onGesture);
  static void Deliver(const GestureCallback& callback, const std::vector<GestureEvent>& events);
  // Hands `event` to the client's C callback; `handover`, held since the callback was read, is
  // released once the client's code is marked as running.
  static void RaiseInterop(GestureInteropCallback callback, const GestureEvent& event,
                           client_code::Handover* handover = nullptr);

  TouchpadRawInputListener listener_;
  std::mutex processing_;  // the recognisers, the filter, `found_` and the event callback
  MultiFingerGestureRecognizer multi_;
  BasicGestureRecognizer basic_;
  AxisLockFilter filter_;
  std::vector<GestureEvent> found_;  // the gestures of the step in hand
  GestureCallback eventCallback_;
  std::atomic<GestureInteropCallback> interop_{nullptr};
  std::atomic<bool> running_{false};
  std::mutex mutex_;  // Start and Stop
};

}  // namespace paneforge
