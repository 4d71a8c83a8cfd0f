#include "input/touchpad_recognizer.h"

#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/clock.h"

namespace paneforge {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::uint64_t kTapUs = 200000;
constexpr std::uint64_t kTwoToOneUs = 50000;
constexpr std::uint64_t kSettleUs = 100000;
constexpr float kTapSlopMm = 2.0f;
constexpr float kScrollStartMm = 1.5f;
constexpr float kAxisLockMm = 5.0f;

// Marks every contact inactive, then takes the frame's; returns the active count.
int UpdateContacts(TrackedContacts& contacts, const TouchpadReport& frame, bool eraseInactive) {
  for (auto& [id, c] : contacts) c.active = false;
  for (const auto& fc : frame.contacts) {
    float x = static_cast<float>(fc.x) * frame.xScale;
    float y = static_cast<float>(fc.y) * frame.yScale;
    bool on = fc.tip && fc.confidence;
    auto it = contacts.find(fc.id);
    if (it != contacts.end()) {
      TrackedContact& c = it->second;
      if (x != c.x || y != c.y) c.moved = true;
      c.x = x;
      c.y = y;
      if (on) c.active = true;
    } else if (on) {
      contacts[fc.id] = TrackedContact{fc.id, x, y, x, y, x, y, true, false};
    }
  }
  if (eraseInactive) contacts.EraseIf([](const auto& kv) { return !kv.second.active; });
  int n = 0;
  for (const auto& [id, c] : contacts) n += c.active ? 1 : 0;
  return n;
}

void Age(TrackedContacts& contacts) {
  for (auto& [id, c] : contacts) {
    c.prevX = c.x;
    c.prevY = c.y;
    c.moved = false;
  }
}

float FromStart(const TrackedContact& c) { return std::hypot(c.x - c.startX, c.y - c.startY); }

struct Measurement {
  double distance = 0;
  double angle = 0;
  float centreX = 0, centreY = 0;
};

bool Measure(const TrackedContacts& contacts, std::int32_t id1, std::int32_t id2, Measurement& m) {
  auto a = contacts.find(id1);
  auto b = contacts.find(id2);
  if (a == contacts.end() || b == contacts.end() || !a->second.active || !b->second.active) return false;
  double dx = static_cast<double>(b->second.x) - a->second.x;
  double dy = static_cast<double>(b->second.y) - a->second.y;
  m.distance = std::sqrt(dx * dx + dy * dy);
  m.angle = std::atan2(dy, dx) * kDegreesPerRadian;
  m.centreX = (a->second.x + b->second.x) / 2.0f;
  m.centreY = (a->second.y + b->second.y) / 2.0f;
  return true;
}

double AngleStep(double angle, double previous) {
  double step = angle - previous;
  if (step > 180.0) step -= 360.0;
  if (step < -180.0) step += 360.0;
  return step;
}

// Mean of (current − previous) over the active contacts that moved; (0, 0) when none did.
void MeanMovement(const TrackedContacts& contacts, float& mx, float& my) {
  mx = my = 0;
  int n = 0;
  for (const auto& [id, c] : contacts) {
    if (!c.active || !c.moved) continue;
    mx += c.x - c.prevX;
    my += c.y - c.prevY;
    ++n;
  }
  if (n > 0) {
    mx /= static_cast<float>(n);
    my /= static_cast<float>(n);
  }
}

std::uint8_t Neighbourhood(std::uint8_t code) {
  auto left = static_cast<std::uint8_t>((code << 1) | (code >> 7));
  auto right = static_cast<std::uint8_t>((code >> 1) | (code << 7));
  return static_cast<std::uint8_t>(code | left | right);
}

}  // namespace

std::uint64_t GestureNowUs() {
  // The frequency is fixed at boot: read once.
  static const std::uint64_t f = [] {
    w32::LARGE_INTEGER freq{};
    w32::QueryPerformanceFrequency(&freq);
    return static_cast<std::uint64_t>(freq.QuadPart);
  }();
  // Ticks per microsecond when the frequency is whole megahertz (10 on Windows): one division.
  static const std::uint64_t perUs = f % 1000000ull == 0 ? f / 1000000ull : 0;
  w32::LARGE_INTEGER count{};
  w32::QueryPerformanceCounter(&count);
  auto c = static_cast<std::uint64_t>(count.QuadPart);
  if (perUs == 10) return c / 10;
  if (perUs != 0) return c / perUs;
  if (f == 0) return 0;
  return c / f * 1000000ull + c % f * 1000000ull / f;
}

std::uint8_t DirectionCode(float dx, float dy) {
  auto ax = std::abs(static_cast<long long>(std::trunc(dx)));
  auto ay = std::abs(static_cast<long long>(std::trunc(dy)));
  if (dy < 0) {
    if (ay > 2 * ax) return 0x01;
    if (dx > 0) return ax > 2 * ay ? 0x04 : 0x02;
    return ax > 2 * ay ? 0x40 : 0x80;
  }
  if (ay > 2 * ax) return 0x10;
  if (dx > 0) return ax > 2 * ay ? 0x04 : 0x08;
  return ax > 2 * ay ? 0x40 : 0x20;
}

bool DirectionsAlike(std::uint8_t a, std::uint8_t b) { return a == b || (Neighbourhood(a) & Neighbourhood(b)) != 0; }

// ---- One and two fingers ----

void BasicGestureRecognizer::Reset() {
  state_ = 0;
  id1_ = id2_ = -1;
  firstTouchUs_ = oneFingerSinceUs_ = 0;
  totalDx_ = totalDy_ = 0;
  referenceDistance_ = previousAngle_ = totalAngle_ = scale_ = 0;
  prevCentreX_ = prevCentreY_ = 0;
  fingersSeen_ = 0;
  contacts_.clear();
}

void BasicGestureRecognizer::Emit(std::int32_t type, std::int32_t state, float dx, float dy, double scale,
                                  double angle, bool cancelled, std::uint64_t now) {
  if (!output_) return;
  output_(GestureEvent{type, state, 2, dx, dy, static_cast<float>(scale), static_cast<float>(angle), cancelled, now});
}

void BasicGestureRecognizer::ChooseIds() {
  id1_ = id2_ = -1;
  int chosen = 0;
  for (const auto& [id, c] : contacts_) {
    if (!c.active) continue;
    if (chosen++ == 0) {
      id1_ = id;
    } else {
      id2_ = id;
      break;
    }
  }
}

void BasicGestureRecognizer::TapTest(std::int32_t fingers, std::uint64_t now) {
  if (fingersSeen_ != fingers || now - firstTouchUs_ > kTapUs) return;
  for (const auto& [id, c] : contacts_)
    if (FromStart(c) > kTapSlopMm) return;
  if (output_) output_(GestureEvent{kGestureTap, kGestureEnded, fingers, 0, 0, 1.0f, 0, false, now});
}

void BasicGestureRecognizer::Classify(std::uint64_t now) {
  auto a = contacts_.find(id1_);
  auto b = contacts_.find(id2_);
  if (a == contacts_.end() || b == contacts_.end()) return;
  if (FromStart(a->second) < kScrollStartMm || FromStart(b->second) < kScrollStartMm) return;
  auto codeA = DirectionCode(a->second.x - a->second.startX, a->second.y - a->second.startY);
  auto codeB = DirectionCode(b->second.x - b->second.startX, b->second.y - b->second.startY);
  if (DirectionsAlike(codeA, codeB)) {
    state_ = 4;
    totalDx_ = totalDy_ = 0;
    Emit(kGestureScroll, kGestureBegan, 0, 0, 1.0, 0, false, now);
    return;
  }
  state_ = 5;
  Measurement m;
  if (Measure(contacts_, id1_, id2_, m)) {
    referenceDistance_ = m.distance;
    previousAngle_ = m.angle;
    prevCentreX_ = m.centreX;
    prevCentreY_ = m.centreY;
    totalAngle_ = 0;
    scale_ = 1.0;
    totalDx_ = totalDy_ = 0;
  }
  Emit(kGesturePinch, kGestureBegan, 0, 0, 1.0, 0, false, now);
}

void BasicGestureRecognizer::PinchUpdate(std::uint64_t now) {
  Measurement m;
  if (!Measure(contacts_, id1_, id2_, m)) {
    Cancel(true);
    return;
  }
  if (referenceDistance_ <= 0) {
    // The start could not be measured: this measurement is the reference, so nothing jumps.
    referenceDistance_ = m.distance;
    previousAngle_ = m.angle;
    prevCentreX_ = m.centreX;
    prevCentreY_ = m.centreY;
  }
  scale_ = referenceDistance_ > 0 ? m.distance / referenceDistance_ : 1.0;
  totalAngle_ += AngleStep(m.angle, previousAngle_);
  previousAngle_ = m.angle;
  totalDx_ += m.centreX - prevCentreX_;
  totalDy_ += m.centreY - prevCentreY_;
  prevCentreX_ = m.centreX;
  prevCentreY_ = m.centreY;
  Emit(kGesturePinch, kGestureChanged, totalDx_, totalDy_, scale_, totalAngle_, false, now);
}

void BasicGestureRecognizer::Cancel(bool cancelled) {
  std::uint64_t now = GestureNowUs();
  if (state_ == 4) Emit(kGestureScroll, kGestureEnded, totalDx_, totalDy_, 1.0, 0, cancelled, now);
  if (state_ == 5) Emit(kGesturePinch, kGestureEnded, totalDx_, totalDy_, scale_, totalAngle_, cancelled, now);
  Reset();
}

void BasicGestureRecognizer::Update(const TouchpadReport& frame, std::uint64_t now) {
  xScale_ = frame.xScale;
  yScale_ = frame.yScale;
  int n = UpdateContacts(contacts_, frame, false);
  switch (state_) {
    case 0:
      if (n == 1) {
        state_ = 1;
        fingersSeen_ = 1;
        firstTouchUs_ = now;
      } else if (n == 2) {
        state_ = 2;
        fingersSeen_ = 2;
        firstTouchUs_ = now;
        ChooseIds();
      }
      break;
    case 1:
      if (n == 0) {
        TapTest(1, now);
        Reset();
      } else if (n == 2) {
        state_ = 2;
        fingersSeen_ = 2;
        ChooseIds();
      } else if (n >= 3) {
        Reset();
      }
      break;
    case 2:
      if (n == 0) {
        TapTest(2, now);
        Reset();
      } else if (n == 1) {
        state_ = 3;
        oneFingerSinceUs_ = now;
      } else if (n == 2) {
        Classify(now);
      } else {
        Reset();
      }
      break;
    case 3:
      if (n == 0) {
        TapTest(2, now);
        Reset();
      } else if (n == 1) {
        if (now - oneFingerSinceUs_ > kTwoToOneUs) Reset();
      } else {
        state_ = 2;
        ChooseIds();
      }
      break;
    case 4:
      if (n == 2) {
        float mx = 0, my = 0;
        MeanMovement(contacts_, mx, my);
        if (mx != 0 || my != 0) {
          totalDx_ += mx;
          totalDy_ += my;
          Emit(kGestureScroll, kGestureChanged, totalDx_, totalDy_, 1.0, 0, false, now);
        }
      } else {
        Emit(kGestureScroll, kGestureEnded, totalDx_, totalDy_, 1.0, 0, n != 0, now);
        Reset();
      }
      break;
    case 5:
      if (n == 2) {
        PinchUpdate(now);
      } else {
        Emit(kGesturePinch, kGestureEnded, totalDx_, totalDy_, scale_, totalAngle_, n != 0, now);
        Reset();
      }
      break;
    default:
      break;
  }
  contacts_.EraseIf([](const auto& kv) { return !kv.second.active; });
  Age(contacts_);
}

// ---- Three and more fingers ----

void MultiFingerGestureRecognizer::Reset() {
  state_ = 0;
  fingers_ = pendingFingers_ = 0;
  pinchId1_ = pinchId2_ = -1;
  referenceDistance_ = scale_ = totalAngle_ = previousAngle_ = 0;
  prevCentreX_ = prevCentreY_ = 0;
  totalDx_ = totalDy_ = 0;
  settleDeadlineUs_ = 0;
  contacts_.clear();
}

void MultiFingerGestureRecognizer::Emit(std::int32_t type, std::int32_t state, float dx, float dy, double scale,
                                        double angle, bool cancelled) {
  if (!output_) return;
  output_(GestureEvent{type, state, fingers_, dx, dy, static_cast<float>(scale), static_cast<float>(angle), cancelled,
                       nowUs_});
}

void MultiFingerGestureRecognizer::TakeStarts() {
  for (auto& [id, c] : contacts_) {
    if (!c.active) continue;
    c.startX = c.x;
    c.startY = c.y;
  }
}

int MultiFingerGestureRecognizer::Classify() const {
  if (fingers_ < 3) return 0;
  float threshold = fingers_ == 3 ? 2.0f : 2.5f;
  std::vector<const TrackedContact*>& candidates = candidates_;
  candidates.clear();
  for (const auto& [id, c] : contacts_)
    if (c.active && FromStart(c) >= threshold) candidates.push_back(&c);
  if (candidates.size() < 2) return 0;
  const TrackedContact* a = candidates[0];
  const TrackedContact* b = candidates[1];
  if (candidates.size() > 2) {
    float best = -1;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        float dx = candidates[j]->x - candidates[i]->x;
        float dy = candidates[j]->y - candidates[i]->y;
        float d = dx * dx + dy * dy;
        if (d > best) {
          best = d;
          a = candidates[i];
          b = candidates[j];
        }
      }
  }
  auto codeA = DirectionCode(a->x - a->startX, a->y - a->startY);
  auto codeB = DirectionCode(b->x - b->startX, b->y - b->startY);
  return DirectionsAlike(codeA, codeB) ? 10 : 11;
}

void MultiFingerGestureRecognizer::HandleDownEvent(int event) {
  switch (event) {
    case 0:
    case 2:
      Reset();
      break;
    case 3:
      if (fingers_ >= 3)
        TakeStarts();
      else
        Reset();
      break;
    case 4:
      fingers_ = pendingFingers_;
      if (fingers_ < 3) Reset();
      break;
    case 10:
      state_ = 9;
      totalDx_ = totalDy_ = 0;
      break;
    case 11: {
      float best = -1;
      bool found = false;
      std::int32_t first = -1, second = -1;
      for (auto i = contacts_.begin(); i != contacts_.end(); ++i) {
        if (!i->second.active) continue;
        for (auto j = std::next(i); j != contacts_.end(); ++j) {
          if (!j->second.active) continue;
          float dx = j->second.x - i->second.x;
          float dy = j->second.y - i->second.y;
          float d = dx * dx + dy * dy;
          if (d > best) {
            best = d;
            found = true;
            first = i->first;
            second = j->first;
          }
        }
      }
      Measurement m;
      if (!found) {
        Reset();
        break;
      }
      pinchId1_ = first;
      pinchId2_ = second;
      if (!Measure(contacts_, pinchId1_, pinchId2_, m)) {
        Reset();
        break;
      }
      referenceDistance_ = m.distance;
      previousAngle_ = m.angle;
      scale_ = 1.0;
      prevCentreX_ = m.centreX;
      prevCentreY_ = m.centreY;
      totalAngle_ = 0;
      totalDx_ = totalDy_ = 0;
      state_ = 7;
      break;
    }
    default:
      break;
  }
}

void MultiFingerGestureRecognizer::HandleEvent(int event) {
  switch (state_) {
    case 0:
      if (event == 0) {
        Reset();
      } else if (event == 3 && fingers_ >= 3) {
        state_ = 1;
        TakeStarts();
      }
      break;
    case 1:
      HandleDownEvent(event);
      break;
    case 7:
    case 9:
      if (event == 0 || event == 2 || event == 4) Reset();  // nothing had begun: nothing to emit
      break;
    case 8:
    case 10:
      if (event == 1)
        EndGesture(false);
      else if (event == 0 || event == 2 || event == 4)
        EndGesture(true);
      break;
    default:
      vlog::warn("[TouchpadGestures] Unhandled state {} with event {}, resetting", state_, event);
      Reset();
      break;
  }
}

void MultiFingerGestureRecognizer::EndGesture(bool cancelled) {
  nowUs_ = GestureNowUs();
  if (state_ == 10) Emit(kGestureSwipe, kGestureEnded, totalDx_, totalDy_, 1.0, 0, cancelled);
  if (state_ == 8) Emit(kGesturePinch, kGestureEnded, totalDx_, totalDy_, scale_, totalAngle_, cancelled);
  Reset();
}

void MultiFingerGestureRecognizer::Update(const TouchpadReport& frame, std::uint64_t now) {
  xScale_ = frame.xScale;
  yScale_ = frame.yScale;
  nowUs_ = now;
  if (settleDeadlineUs_ != 0 && now >= settleDeadlineUs_) {
    settleDeadlineUs_ = 0;
    HandleEvent(4);
    nowUs_ = now;
  }
  int n = UpdateContacts(contacts_, frame, true);
  if (n == 0) {
    if (state_ == 8 || state_ == 10)
      EndGesture(false);
    else if (state_ == 1)
      HandleEvent(0);
    nowUs_ = now;
  }
  if (n != fingers_) {
    if (state_ != 0 && state_ != 1) {
      pendingFingers_ = n;
      if (settleDeadlineUs_ == 0) settleDeadlineUs_ = now + kSettleUs;
    } else {
      fingers_ = n;
      if (n >= 3) {
        if (state_ == 0) {
          state_ = 1;
          TakeStarts();
        } else {
          HandleEvent(3);
        }
      } else if (n == 0) {
        HandleEvent(0);
      }
    }
  }
  if (state_ == 1) {
    if (int event = Classify()) HandleEvent(event);
  }
  if (state_ == 9 || state_ == 10) {
    float mx = 0, my = 0;
    MeanMovement(contacts_, mx, my);
    if (mx != 0 || my != 0) {
      totalDx_ += mx;
      totalDy_ += my;
      if (state_ == 9) {
        state_ = 10;
        Emit(kGestureSwipe, kGestureBegan, 0, 0, 1.0, 0, false);
      } else {
        Emit(kGestureSwipe, kGestureChanged, totalDx_, totalDy_, 1.0, 0, false);
      }
    }
  }
  if (state_ == 7 || state_ == 8) {
    Measurement m;
    if (!Measure(contacts_, pinchId1_, pinchId2_, m)) {
      if (state_ == 8) Emit(kGesturePinch, kGestureEnded, totalDx_, totalDy_, scale_, totalAngle_, true);
      Reset();
    } else {
      // Two contacts on one spot give no reference to divide by: take this measurement instead.
      if (referenceDistance_ <= 0) referenceDistance_ = m.distance;
      double current = referenceDistance_ > 0 ? m.distance / referenceDistance_ : 1.0;
      totalAngle_ += AngleStep(m.angle, previousAngle_);
      previousAngle_ = m.angle;
      float moveX = m.centreX - prevCentreX_;
      float moveY = m.centreY - prevCentreY_;
      prevCentreX_ = m.centreX;
      prevCentreY_ = m.centreY;
      if (state_ == 7) {
        // |scale − 1| > 5 %, compared as distances so that exactly 5 % does not start it.
        if (std::abs(m.distance - referenceDistance_) > 0.05 * referenceDistance_ || std::abs(totalAngle_) > 1.0) {
          referenceDistance_ = m.distance;
          state_ = 8;
          totalAngle_ = 0;
          totalDx_ = totalDy_ = 0;
          Emit(kGesturePinch, kGestureBegan, 0, 0, 1.0, 0, false);
        }
      } else {
        totalDx_ += moveX;
        totalDy_ += moveY;
        scale_ = current;
        Emit(kGesturePinch, kGestureChanged, totalDx_, totalDy_, scale_, totalAngle_, false);
      }
    }
  }
  Age(contacts_);
}

// ---- Axis lock ----

void AxisLockFilter::Process(const GestureEvent& event) {
  if (!output_) return;
  if (event.type != kGestureSwipe && event.type != kGestureScroll) {
    output_(event);
    return;
  }
  if (event.fingers >= 0 && event.fingers < 10 && !lock_[static_cast<std::size_t>(event.fingers)]) {
    if (event.state == kGestureBegan) active_ = true;
    if (event.state == kGestureEnded) active_ = false;
    output_(event);
    return;
  }
  if (event.state == kGestureBegan) {
    lockedAxis_ = 0;
    active_ = true;
    output_(event);
    return;
  }
  if (!active_) return;
  if (lockedAxis_ == 0) {
    if (std::abs(event.dx) >= kAxisLockMm || std::abs(event.dy) >= kAxisLockMm) {
      lockedAxis_ = std::abs(event.dx) < std::abs(event.dy) ? 2 : 1;
    } else {
      if (event.state == kGestureEnded) {
        active_ = false;
        output_(event);
      }
      return;
    }
  }
  GestureEvent copy = event;
  if (lockedAxis_ == 1)
    copy.dy = 0;
  else
    copy.dx = 0;
  if (event.state == kGestureEnded) active_ = false;
  output_(copy);
}

}  // namespace paneforge
