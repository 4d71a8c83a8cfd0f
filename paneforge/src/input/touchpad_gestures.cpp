#include "input/touchpad_gestures.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/client_callback.h"

namespace paneforge {

using namespace w32;

// ---- Pipeline ----

TouchpadGesturePipeline::TouchpadGesturePipeline() = default;

TouchpadGesturePipeline::~TouchpadGesturePipeline() {
  try {
    Stop();
  } catch (const std::exception& e) {
    vlog::error("[TouchpadGestureManager] Stop failed: {}", e.what());
  }
}

bool TouchpadGesturePipeline::Start(GestureCallback onGesture) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartLocked(std::move(onGesture));
}

bool TouchpadGesturePipeline::Start(GestureInteropCallback interop) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the pointer is stored, so a refused second start leaves the first client's.
  if (running_.load()) {
    vlog::warn("[TouchpadGestureManager] Already running, call Stop() first");
    return false;
  }
  interop_.store(interop);
  return StartLocked([this](const GestureEvent& e) { ForwardToInterop(e); });
}

bool TouchpadGesturePipeline::StartLocked(GestureCallback onGesture) {
  if (running_.load()) {
    vlog::warn("[TouchpadGestureManager] Already running, call Stop() first");
    return false;
  }
  {
    std::lock_guard<std::mutex> processing(processing_);
    eventCallback_ = std::move(onGesture);
    filter_.SetLock(3, true);
    filter_.SetLock(4, false);
    filter_.SetOutput([this](const GestureEvent& e) { OnGesture(e); });
    multi_.SetOutput([this](const GestureEvent& e) { filter_.Process(e); });
    basic_.SetOutput([this](const GestureEvent& e) { filter_.Process(e); });
  }
  TouchpadRawInputListener::EnumerateTouchpads();
  if (!listener_.Start([this](const TouchpadReport& r) { OnReport(r); })) {
    vlog::error("[TouchpadGestureManager] Failed to start RawInputListener");
    return false;
  }
  running_ = true;
  vlog::info("[TouchpadGestureManager] Started gesture pipeline");
  return true;
}

void TouchpadGesturePipeline::Stop() {
  std::vector<GestureEvent> ended;
  GestureCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load()) return;
    // A listener inside the client's callback is let go: it hands nothing more on.
    listener_.Stop();
    {
      std::lock_guard<std::mutex> processing(processing_);
      multi_.EndGesture(true);
      ended.swap(found_);
      callback = std::move(eventCallback_);
      eventCallback_ = nullptr;
    }
    // The ended gesture goes to the client this stop took the callback of, not to one a start
    // right after gives.
    if (GestureInteropCallback interop = interop_.exchange(nullptr))
      callback = [interop](const GestureEvent& e) { RaiseInterop(interop, e); };
    running_ = false;
  }
  // The gesture Stop ended reaches the client before Stop returns, on this thread, holding no
  // lock a start takes.
  Deliver(callback, ended);
  vlog::info("[TouchpadGestureManager] Stopped gesture pipeline");
}

void TouchpadGesturePipeline::OnReport(const TouchpadReport& frame) {
  static std::atomic<std::uint64_t> count{0};
  std::uint64_t n = ++count;
  if (n <= 20 || n % 500 == 0) {
    int active = 0;
    for (const auto& c : frame.contacts) active += (c.tip && c.confidence) ? 1 : 0;
    vlog::info("[TouchpadGestureManager] Report #{}: contactCount={}, contacts.size()={}, active={}", n,
                 frame.contactCount, frame.contacts.size(), active);
  }
  const std::uint64_t now = GestureNowUs();
  std::vector<GestureEvent> found;
  GestureCallback callback;
  {
    std::lock_guard<std::mutex> processing(processing_);
    multi_.Update(frame, now);
    basic_.Update(frame, now);
    if (found_.empty()) return;
    found.swap(found_);
    callback = eventCallback_;
  }
  Deliver(callback, found);
}

void TouchpadGesturePipeline::OnGesture(const GestureEvent& event) {
  vlog::info(
      "[TouchpadGestureManager] GestureEvent: type={} state={} fingers={} dx={:.1f} dy={:.1f} scale={:.2f} "
      "angle={:.1f} cancelled={}",
      event.type, event.state, event.fingers, event.dx, event.dy, event.scale, event.angle, event.cancelled);
  found_.push_back(event);
}

void TouchpadGesturePipeline::Deliver(const GestureCallback& callback, const std::vector<GestureEvent>& events) {
  if (!callback) return;
  for (const auto& event : events) {
    // The client's code runs on the listener thread; nothing it throws may end that thread.
    try {
      callback(event);
    } catch (const std::exception& e) {
      vlog::error("[TouchpadGestureManager] Gesture callback failed: {}", e.what());
    } catch (...) {
      vlog::error("[TouchpadGestureManager] Gesture callback failed");
    }
  }
}

void TouchpadGesturePipeline::ForwardToInterop(const GestureEvent& event) {
  // A clear followed by a wait for the callbacks elsewhere sees a raise that read the callback
  // before it.
  client_code::Handover handover;
  GestureInteropCallback callback = interop_.load();
  if (!callback) return;
  RaiseInterop(callback, event, &handover);
}

void TouchpadGesturePipeline::RaiseInterop(GestureInteropCallback callback, const GestureEvent& event,
                                           client_code::Handover* handover) {
  TouchpadGestureEventInterop record{};
  record.type = event.type;
  record.state = event.state;
  record.fingers = event.fingers;
  record.dx = event.dx;
  record.dy = event.dy;
  record.scale = event.scale;
  record.angle = event.angle;
  record.cancelled = event.cancelled;
  client_code::Scope scope("touchpad gesture");
  if (handover) handover->Release();
  callback(record);
}

std::unique_ptr<TouchpadGestureManager> CreateTouchpadGestureManager() {
  return std::make_unique<TouchpadGesturePipeline>();
}

}  // namespace paneforge
