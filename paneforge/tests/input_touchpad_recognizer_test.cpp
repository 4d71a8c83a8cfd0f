// Touch frames to gestures, on the manual clock: direction codes, taps, two-finger scrolls and
// pinches, swipes and pinches with three and four fingers, and the axis filter.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "input/touchpad_recognizer.h"
#include "w32/ctl/clock.h"

namespace pf = paneforge;
using namespace std::chrono_literals;

namespace {

// Positions in mm, multiples of 0.25 so that units × scale is exact.
struct Touch {
  int id;
  float x;
  float y;
  bool tip = true;
};

pf::TouchpadReport Frame(const std::vector<Touch>& touches) {
  pf::TouchpadReport r;
  r.xScale = r.yScale = 0.25f;
  for (const auto& t : touches)
    r.contacts.push_back({t.id, static_cast<std::int32_t>(std::lround(t.x * 4)),
                          static_cast<std::int32_t>(std::lround(t.y * 4)), t.tip, true});
  r.contactCount = static_cast<std::int32_t>(r.contacts.size());
  return r;
}

class Recognizers : public ::testing::Test {
 protected:
  void SetUp() override {
    w32::ctl::Clock::manual(1s);
    basic.SetOutput([this](const pf::GestureEvent& e) { events.push_back(e); });
    multi.SetOutput([this](const pf::GestureEvent& e) { filter.Process(e); });
    // As the manager wires it: three-finger swipes locked to an axis, four-finger ones free.
    filter.SetLock(3, true);
    filter.SetLock(4, false);
    filter.SetOutput([this](const pf::GestureEvent& e) { events.push_back(e); });
  }
  void TearDown() override { w32::ctl::Clock::real(); }
  void Wait(std::chrono::milliseconds d) { w32::ctl::Clock::advance(d); }
  void Basic(const std::vector<Touch>& t) { basic.Update(Frame(t)); }
  void Multi(const std::vector<Touch>& t) { multi.Update(Frame(t)); }
  std::vector<pf::GestureEvent> Of(std::int32_t type) const {
    std::vector<pf::GestureEvent> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }

  pf::BasicGestureRecognizer basic;
  pf::MultiFingerGestureRecognizer multi;
  pf::AxisLockFilter filter;
  std::vector<pf::GestureEvent> events;
};

TEST(TouchpadDirection, CodesTakeSidesFromSignsAndDominanceFromWholeMillimetres) {
  struct Case {
    float dx, dy;
    std::uint8_t code;
  } cases[] = {{0.9f, 0.9f, 0x08}, {-0.9f, 0.9f, 0x20}, {0, 0, 0x20},    {3, -1, 0x04}, {2, -1, 0x02},
               {0, -3, 0x01},      {-3, -1, 0x40},     {-1, -1, 0x80}, {0, 3, 0x10},  {-0.5f, -0.5f, 0x80}};
  for (const auto& c : cases) EXPECT_EQ(pf::DirectionCode(c.dx, c.dy), c.code) << c.dx << "," << c.dy;

  struct Pair {
    std::uint8_t a, b;
    bool alike;
  } pairs[] = {{0x01, 0x01, true}, {0x01, 0x02, true}, {0x01, 0x04, true},  {0x01, 0x08, false},
               {0x80, 0x02, true}, {0x40, 0x04, false}, {0x10, 0x40, true}, {0x80, 0x10, false}};
  for (const auto& p : pairs) EXPECT_EQ(pf::DirectionsAlike(p.a, p.b), p.alike) << int(p.a) << "/" << int(p.b);
}

TEST_F(Recognizers, OneFingerTapNeedsAShortStillTouch) {
  struct Case {
    std::chrono::milliseconds hold;
    float move;
    std::size_t taps;
  } cases[] = {{100ms, 0, 1}, {200ms, 2.0f, 1}, {201ms, 0, 0}, {100ms, 2.25f, 0}};
  for (const auto& c : cases) {
    events.clear();
    Basic({{1, 10, 10}});
    Basic({{1, 10 + c.move, 10}});
    Wait(c.hold);
    Basic({});
    auto taps = Of(pf::kGestureTap);
    ASSERT_EQ(taps.size(), c.taps) << c.hold.count() << " ms, " << c.move << " mm";
    if (c.taps) {
      EXPECT_EQ(taps[0].fingers, 1);
      EXPECT_EQ(taps[0].state, pf::kGestureEnded);
      EXPECT_FALSE(taps[0].cancelled);
      EXPECT_EQ(taps[0].scale, 1.0f);
    }
  }
}

TEST_F(Recognizers, TwoFingerTapAllowsFiftyMillisecondsBetweenTheLifts) {
  // Both lifted together.
  Basic({{1, 10, 10}, {2, 20, 10}});
  Wait(100ms);
  Basic({});
  ASSERT_EQ(Of(pf::kGestureTap).size(), 1u);
  EXPECT_EQ(Of(pf::kGestureTap)[0].fingers, 2);

  // One lifted, the other 30 ms later.
  events.clear();
  Basic({{1, 10, 10}, {2, 20, 10}});
  Wait(50ms);
  Basic({{2, 20, 10}});
  Wait(30ms);
  Basic({});
  ASSERT_EQ(Of(pf::kGestureTap).size(), 1u);
  EXPECT_EQ(Of(pf::kGestureTap)[0].fingers, 2);

  // The second finger stays past 50 ms: no two-finger tap; it becomes a new one-finger touch.
  events.clear();
  Basic({{1, 10, 10}, {2, 20, 10}});
  Basic({{2, 20, 10}});
  Wait(60ms);
  Basic({{2, 20, 10}});
  EXPECT_TRUE(events.empty());
  Basic({{2, 20, 10}});
  Wait(100ms);
  Basic({});
  ASSERT_EQ(Of(pf::kGestureTap).size(), 1u);
  EXPECT_EQ(Of(pf::kGestureTap)[0].fingers, 1);
}

TEST_F(Recognizers, TwoFingersMovingAlikeScrollWithCumulativeTotals) {
  for (bool liftBoth : {true, false}) {
    events.clear();
    Basic({{1, 10, 10}, {2, 20, 10}});
    Basic({{1, 10, 11.5f}, {2, 20, 11.5f}});  // 1.5 mm each, the same way
    Basic({{1, 10, 12.5f}, {2, 20, 12.5f}});
    Basic({{1, 10, 14.5f}, {2, 20, 14.5f}});
    if (liftBoth)
      Basic({});
    else
      Basic({{2, 20, 14.5f}});
    auto s = Of(pf::kGestureScroll);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].state, pf::kGestureBegan);
    EXPECT_EQ(s[0].dy, 0.0f);
    EXPECT_EQ(s[1].state, pf::kGestureChanged);
    EXPECT_FLOAT_EQ(s[1].dy, 1.0f);
    EXPECT_FLOAT_EQ(s[2].dy, 3.0f);
    EXPECT_EQ(s[3].state, pf::kGestureEnded);
    EXPECT_FLOAT_EQ(s[3].dy, 3.0f);
    EXPECT_EQ(s[3].fingers, 2);
    EXPECT_EQ(s[3].cancelled, !liftBoth);
    if (!liftBoth) Basic({});
  }
}

TEST_F(Recognizers, FingersMovingApartPinchAndScaleByDistance) {
  Basic({{1, 10, 10}, {2, 20, 10}});
  Basic({{1, 8, 10}, {2, 22, 10}});  // apart: reference 14 mm
  Basic({{1, 1, 10}, {2, 29, 10}});  // 28 mm
  Basic({});
  auto p = Of(pf::kGesturePinch);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].state, pf::kGestureBegan);
  EXPECT_EQ(p[0].scale, 1.0f);
  EXPECT_EQ(p[0].angle, 0.0f);
  EXPECT_EQ(p[1].state, pf::kGestureChanged);
  EXPECT_FLOAT_EQ(p[1].scale, 2.0f);
  EXPECT_FLOAT_EQ(p[1].dx, 0.0f);
  EXPECT_EQ(p[2].state, pf::kGestureEnded);
  EXPECT_FALSE(p[2].cancelled);
}

TEST_F(Recognizers, PinchRotationAccumulatesPastHalfATurn) {
  auto at = [](double degrees) {
    double r = degrees * 3.14159265358979 / 180.0;
    auto q = [](double v) { return static_cast<float>(std::round(v * 4) / 4); };
    return std::vector<Touch>{{1, q(50 - 20 * std::cos(r)), q(50 - 20 * std::sin(r))},
                              {2, q(50 + 20 * std::cos(r)), q(50 + 20 * std::sin(r))}};
  };
  Basic({{1, 32, 50}, {2, 68, 50}});
  Basic(at(0));  // apart by 2 mm each: a pinch at 0°
  for (int deg = 30; deg <= 210; deg += 30) Basic(at(deg));
  auto p = Of(pf::kGesturePinch);
  ASSERT_EQ(p.size(), 8u);
  float previous = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    EXPECT_NEAR(p[i].angle - previous, 30.0f, 2.0f) << i;
    previous = p[i].angle;
  }
  EXPECT_NEAR(p.back().angle, 210.0f, 3.0f);
}

TEST_F(Recognizers, PinchWhoseStartCouldNotBeMeasuredStartsAtScaleOne) {
  Basic({{1, 10, 10}, {2, 20, 10}});
  // Finger 1 lifts (tip off) while moving and a third finger lands: two active, so the pair is
  // classified, but finger 1 cannot be measured.
  Basic({{1, 8, 10, false}, {2, 22, 10}, {3, 40, 40}});
  Basic({{1, 8, 10}, {2, 22, 10}});  // finger 1 back, finger 3 gone
  Basic({{1, 5, 10}, {2, 22, 10}});
  auto p = Of(pf::kGesturePinch);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0].state, pf::kGestureBegan);
  EXPECT_EQ(p[1].state, pf::kGestureChanged);
  EXPECT_EQ(p[1].scale, 1.0f);
  EXPECT_EQ(p[1].angle, 0.0f);
  EXPECT_TRUE(std::isfinite(p[2].scale));
  EXPECT_FLOAT_EQ(p[2].scale, 17.0f / 14.0f);
}

TEST_F(Recognizers, ThreeFingerSwipeIsLockedToItsAxisAfterFiveMillimetres) {
  Multi({{1, 30, 10}, {2, 40, 10}, {3, 50, 10}});
  Multi({{1, 27.75f, 10}, {2, 37.75f, 10}, {3, 47.75f, 10}});  // 2.25 mm left: began
  float x = 0;
  for (int i = 1; i <= 3; ++i) {
    x = -2.25f - static_cast<float>(i);
    Multi({{1, 30 + x, 10 + 0.25f * i}, {2, 40 + x, 10 + 0.25f * i}, {3, 50 + x, 10 + 0.25f * i}});
  }
  Multi({});
  auto s = Of(pf::kGestureSwipe);
  ASSERT_EQ(s.size(), 3u);  // began, the first changed at |dx| ≥ 5, ended
  EXPECT_EQ(s[0].state, pf::kGestureBegan);
  EXPECT_EQ(s[0].dx, 0.0f);
  EXPECT_EQ(s[0].fingers, 3);
  EXPECT_EQ(s[1].state, pf::kGestureChanged);
  EXPECT_FLOAT_EQ(s[1].dx, -5.25f);
  EXPECT_EQ(s[1].dy, 0.0f);
  EXPECT_EQ(s[2].state, pf::kGestureEnded);
  EXPECT_FALSE(s[2].cancelled);
  EXPECT_EQ(s[2].dy, 0.0f);
}

TEST_F(Recognizers, FourFingerSwipeNeedsTwoAndAHalfMillimetresAndIsNeverLocked) {
  std::vector<Touch> down{{1, 30, 10}, {2, 40, 10}, {3, 50, 10}, {4, 60, 10}};
  auto moved = [&](float dx, float dy) {
    auto t = down;
    for (auto& c : t) {
      c.x += dx;
      c.y += dy;
    }
    return t;
  };
  Multi(down);
  Multi(moved(2.25f, 0));
  EXPECT_TRUE(events.empty());
  Multi(moved(2.5f, 0));
  Multi(moved(3.5f, 1.0f));
  auto s = Of(pf::kGestureSwipe);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].state, pf::kGestureBegan);
  EXPECT_EQ(s[0].fingers, 4);
  EXPECT_EQ(s[1].state, pf::kGestureChanged);
  EXPECT_FLOAT_EQ(s[1].dx, 1.25f);  // 0.25 taken when it began, then 1.0
  EXPECT_FLOAT_EQ(s[1].dy, 1.0f);   // passes unlocked below 5 mm
}

TEST_F(Recognizers, ThreeFingerPinchStartsAboveFivePercent) {
  Multi({{1, 12.5f, 10}, {2, 27.5f, 10}, {3, 20, 20}});
  Multi({{1, 10, 10}, {2, 30, 10}, {3, 20, 20}});  // apart: pinch pending, reference 20 mm
  Multi({{1, 9.5f, 10}, {2, 30.5f, 10}, {3, 20, 20}});  // exactly 5 %
  EXPECT_TRUE(Of(pf::kGesturePinch).empty());
  Multi({{1, 9.25f, 10}, {2, 30.5f, 10}, {3, 20, 20}});  // above
  Multi({{1, 9.25f, 10}, {2, 31.5f, 10}, {3, 20, 20}});
  auto p = Of(pf::kGesturePinch);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].state, pf::kGestureBegan);
  EXPECT_EQ(p[0].scale, 1.0f);
  EXPECT_EQ(p[0].angle, 0.0f);
  EXPECT_EQ(p[0].fingers, 3);
  EXPECT_EQ(p[1].state, pf::kGestureChanged);
  EXPECT_FLOAT_EQ(p[1].scale, 22.25f / 21.25f);
}

TEST_F(Recognizers, FourthFingerCancelsAThreeFingerSwipeAfterTheSettleTime) {
  Multi({{1, 30, 10}, {2, 40, 10}, {3, 50, 10}});
  Multi({{1, 27, 10}, {2, 37, 10}, {3, 47, 10}});
  filter.SetLock(3, false);  // see every changed event
  Multi({{1, 26, 10}, {2, 36, 10}, {3, 46, 10}, {4, 60, 10}});  // a fourth finger lands
  Wait(60ms);
  Multi({{1, 25, 10}, {2, 35, 10}, {3, 45, 10}, {4, 60, 10}});
  auto beforeDeadline = Of(pf::kGestureSwipe);
  ASSERT_FALSE(beforeDeadline.empty());
  EXPECT_EQ(beforeDeadline.back().state, pf::kGestureChanged);
  EXPECT_EQ(beforeDeadline.back().fingers, 3);  // the old count while the change is pending
  Wait(40ms);
  Multi({{1, 24, 10}, {2, 34, 10}, {3, 44, 10}, {4, 60, 10}});
  auto s = Of(pf::kGestureSwipe);
  std::size_t ended = 0;
  for (const auto& e : s)
    if (e.state == pf::kGestureEnded) {
      ++ended;
      EXPECT_TRUE(e.cancelled);
      EXPECT_EQ(e.fingers, 3);
    }
  EXPECT_EQ(ended, 1u);
  EXPECT_EQ(s.back().state, pf::kGestureEnded);
}

TEST_F(Recognizers, EndGestureCancelsARunningSwipeOnce) {
  Multi({{1, 30, 10}, {2, 40, 10}, {3, 50, 10}});
  Multi({{1, 27, 10}, {2, 37, 10}, {3, 47, 10}});
  multi.EndGesture(true);
  multi.EndGesture(true);
  auto s = Of(pf::kGestureSwipe);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].state, pf::kGestureEnded);
  EXPECT_TRUE(s[1].cancelled);
  EXPECT_EQ(multi.State(), 0);
}

TEST(TouchpadAxisLock, PassesOtherKindsAndShortEndsUnchanged) {
  std::vector<pf::GestureEvent> out;
  pf::AxisLockFilter filter;
  filter.SetOutput([&](const pf::GestureEvent& e) { out.push_back(e); });
  filter.Process({pf::kGesturePinch, pf::kGestureChanged, 3, 1, 2, 1.5f, 3, false, 0});
  filter.Process({pf::kGestureScroll, pf::kGestureBegan, 2, 0, 0, 1, 0, false, 0});
  filter.Process({pf::kGestureScroll, pf::kGestureChanged, 2, 1, 2, 1, 0, false, 0});   // dropped
  filter.Process({pf::kGestureScroll, pf::kGestureEnded, 2, 1, 2, 1, 0, true, 0});      // unchanged
  filter.Process({pf::kGestureScroll, pf::kGestureChanged, 2, 1, 9, 1, 0, false, 0});   // not active
  filter.Process({pf::kGestureScroll, pf::kGestureBegan, 2, 0, 0, 1, 0, false, 0});
  filter.Process({pf::kGestureScroll, pf::kGestureChanged, 2, 5, 5, 1, 0, false, 0});   // tie: horizontal
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].type, pf::kGesturePinch);
  EXPECT_EQ(out[0].dy, 2.0f);
  EXPECT_EQ(out[2].state, pf::kGestureEnded);
  EXPECT_EQ(out[2].dx, 1.0f);
  EXPECT_EQ(out[2].dy, 2.0f);
  EXPECT_EQ(out[4].dx, 5.0f);
  EXPECT_EQ(out[4].dy, 0.0f);
}

}  // namespace
