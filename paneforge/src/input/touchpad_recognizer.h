// Touch frames to gestures: taps, scrolls and pinches with one and two fingers, swipes and pinches
// with three or more, and the filter that pins swipes and scrolls to their dominant axis.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "input/touchpad_listener.h"
#include "paneforge/contracts/input.h"

namespace paneforge {

enum GestureType : std::int32_t { kGestureSwipe = 0, kGesturePinch = 1, kGestureScroll = 3, kGestureTap = 4 };
enum GestureState : std::int32_t { kGestureBegan = 0, kGestureChanged = 1, kGestureEnded = 2 };

using GestureOutput = std::function<void(const GestureEvent&)>;

// Performance-counter microseconds.
std::uint64_t GestureNowUs();

// Eight bits clockwise from "up" (0x01) of a displacement in mm, y growing downwards.
std::uint8_t DirectionCode(float dx, float dy);
// Equal, or at most two steps (90°) apart on the ring.
bool DirectionsAlike(std::uint8_t a, std::uint8_t b);

struct TrackedContact {
  std::int32_t id = 0;
  float x = 0, y = 0;
  float prevX = 0, prevY = 0;
  float startX = 0, startY = 0;
  bool active = false;
  bool moved = false;
};
// Ordered by id, so "the first contacts found" are always the same ones. A touchpad has a few
// contacts: a sorted array walks and searches faster than a tree and keeps its room.
class TrackedContacts {
 public:
  using value_type = std::pair<std::int32_t, TrackedContact>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator find(std::int32_t id) {
    auto it = LowerBound(items_, id);
    return it != items_.end() && it->first == id ? it : items_.end();
  }
  const_iterator find(std::int32_t id) const {
    auto it = LowerBound(items_, id);
    return it != items_.end() && it->first == id ? it : items_.end();
  }
  TrackedContact& operator[](std::int32_t id) {
    auto it = LowerBound(items_, id);
    if (it == items_.end() || it->first != id) it = items_.insert(it, value_type{id, TrackedContact{}});
    return it->second;
  }
  void clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  template <class Pred>
  void EraseIf(Pred pred) {
    std::erase_if(items_, pred);
  }

 private:
  template <class Items>
  static auto LowerBound(Items& items, std::int32_t id) -> decltype(items.begin()) {
    return std::lower_bound(items.begin(), items.end(), id,
                            [](const value_type& v, std::int32_t key) { return v.first < key; });
  }
  std::vector<value_type> items_;
};

class BasicGestureRecognizer {
 public:
  void Update(const TouchpadReport& frame) { Update(frame, GestureNowUs()); }
  // With the frame's time read once for every recogniser it feeds.
  void Update(const TouchpadReport& frame, std::uint64_t nowUs);
  // Ends a running scroll or pinch with this flag, then resets.
  void Cancel(bool cancelled);
  void Reset();
  void SetOutput(GestureOutput output) { output_ = std::move(output); }
  std::int32_t State() const { return state_; }

 private:
  void ChooseIds();
  void TapTest(std::int32_t fingers, std::uint64_t now);
  void Classify(std::uint64_t now);
  void PinchUpdate(std::uint64_t now);
  void Emit(std::int32_t type, std::int32_t state, float dx, float dy, double scale, double angle, bool cancelled,
            std::uint64_t now);

  std::int32_t state_ = 0;
  TrackedContacts contacts_;
  std::uint64_t firstTouchUs_ = 0;
  std::int32_t fingersSeen_ = 0;
  float totalDx_ = 0, totalDy_ = 0;
  std::int32_t id1_ = -1, id2_ = -1;
  double referenceDistance_ = 0, previousAngle_ = 0, totalAngle_ = 0, scale_ = 0;
  float prevCentreX_ = 0, prevCentreY_ = 0;
  std::uint64_t oneFingerSinceUs_ = 0;
  float xScale_ = 1.0f, yScale_ = 1.0f;
  GestureOutput output_;
};

class MultiFingerGestureRecognizer {
 public:
  void Update(const TouchpadReport& frame) { Update(frame, GestureNowUs()); }
  // With the frame's time read once for every recogniser it feeds.
  void Update(const TouchpadReport& frame, std::uint64_t nowUs);
  // Emits the end of a running swipe or pinch with this flag, then resets.
  void EndGesture(bool cancelled);
  void Reset();
  void SetOutput(GestureOutput output) { output_ = std::move(output); }
  std::int32_t State() const { return state_; }

 private:
  int Classify() const;
  void HandleEvent(int event);
  void HandleDownEvent(int event);
  void TakeStarts();
  void Emit(std::int32_t type, std::int32_t state, float dx, float dy, double scale, double angle, bool cancelled);

  std::int32_t state_ = 0;
  std::int32_t fingers_ = 0;
  std::int32_t pendingFingers_ = 0;
  double referenceDistance_ = 0, scale_ = 0, totalAngle_ = 0, previousAngle_ = 0;
  std::int32_t pinchId1_ = -1, pinchId2_ = -1;
  float prevCentreX_ = 0, prevCentreY_ = 0;
  float totalDx_ = 0, totalDy_ = 0;
  TrackedContacts contacts_;
  mutable std::vector<const TrackedContact*> candidates_;  // Classify's, kept for its room
  std::uint64_t settleDeadlineUs_ = 0;
  std::uint64_t nowUs_ = 0;
  float xScale_ = 1.0f, yScale_ = 1.0f;
  GestureOutput output_;
};

class AxisLockFilter {
 public:
  AxisLockFilter() { lock_.fill(true); }
  void Process(const GestureEvent& event);
  void SetLock(std::int32_t fingers, bool on) {
    if (fingers >= 0 && fingers < 10) lock_[static_cast<std::size_t>(fingers)] = on;
  }
  void SetOutput(GestureOutput output) { output_ = std::move(output); }

 private:
  std::array<bool, 10> lock_{};
  std::int32_t lockedAxis_ = 0;  // 0 none, 1 horizontal, 2 vertical
  bool active_ = false;
  GestureOutput output_;
};

}  // namespace paneforge
