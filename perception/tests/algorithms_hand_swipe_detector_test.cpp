// The hand tracker on the built-in document: swipes, debounce, edges, the bottom band, matching.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_tracker.h"
#include "config/default_config.h"

namespace {

using Ombrivance::Algorithms::HandDetection;
using Ombrivance::Algorithms::HandTracker;

HandDetection Wrist(float x, float y, int hand = 0) {
  HandDetection d;
  d.x = x;
  d.y = y;
  d.hand = hand;
  return d;
}

class HandTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = Ombrivance::Config::GetDefaultConfig("hand_tracker_config.yaml");
    ASSERT_TRUE(tracker_.Initialize(config_));
  }

  // Five frames from x0 to x1 at constant y, 0.1 s apart from t0; the last result that came.
  std::optional<HandSwipeResult> Sweep(float x0, float x1, double t0, int hand = 0, float y = 300) {
    std::optional<HandSwipeResult> last;
    for (int i = 0; i < 5; ++i) {
      auto r = tracker_.Update({Wrist(x0 + (x1 - x0) * i / 4.0f, y, hand)}, t0 + 0.1 * i);
      if (r) last = r;
    }
    return last;
  }

  YAML::Node config_;
  HandTracker tracker_;
};

TEST_F(HandTrackerTest, HorizontalSweepsGiveTheirDirectionAndAngle) {
  struct Case {
    float from, to;
    int direction;
    float angle;
  };
  for (const Case& c : {Case{100, 300, 0, 90.0f}, Case{300, 100, 1, 270.0f}}) {
    HandTracker tracker;
    ASSERT_TRUE(tracker.Initialize(config_));
    std::optional<HandSwipeResult> got;
    int count = 0;
    for (int i = 0; i < 5; ++i) {
      auto r = tracker.Update({Wrist(c.from + (c.to - c.from) * i / 4.0f, 300)}, 1.0 + 0.1 * i);
      if (r) {
        got = r;
        ++count;
      }
    }
    ASSERT_TRUE(got.has_value()) << c.from;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got->hand, 0);
    EXPECT_EQ(got->direction, c.direction);
    EXPECT_NEAR(got->angle_deg, c.angle, 1e-3);
    EXPECT_EQ(got->timestamp_ns, 1'400'000'000);
  }
}

TEST_F(HandTrackerTest, VelocityIsSpeedTimesDepthOverFocalLength) {
  // The same sweep under another depth or focal length scales the reported speed by their ratio
  // (identity head rotations leave the positions alone).
  const auto base = Sweep(100, 300, 2.0);
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* key;
    YAML::Node value;
    float ratio;
  };
  YAML::Node wideLens = YAML::Load("[[481.07373, 0, 234.024658], [0, 240.48616, 316.694916], [0, 0, 1]]");
  for (const Case& c : {Case{"hand_depth_m", YAML::Node(1.0), 2.0f}, Case{"camera_matrix", wideLens, 0.5f}}) {
    YAML::Node config = YAML::Clone(config_);
    config[c.key] = c.value;
    HandTracker tracker;
    ASSERT_TRUE(tracker.Initialize(config));
    std::optional<HandSwipeResult> r;
    for (int i = 0; i < 5; ++i) {
      auto out = tracker.Update({Wrist(100 + 50.0f * i, 300)}, 2.0 + 0.1 * i);
      if (out) r = out;
    }
    ASSERT_TRUE(r.has_value()) << c.key;
    EXPECT_NEAR(r->velocity_mps / base->velocity_mps, c.ratio, 1e-4) << c.key;
  }
  // 1000 px/s at 0.5 m through the default lens.
  EXPECT_NEAR(1000.0f * 0.5f / 240.536865f, 2.0787f, 1e-4);
}

TEST_F(HandTrackerTest, SwipeStampsCarryTheFrameNanoseconds) {
  // 12.5 s is exact in binary.
  std::optional<HandSwipeResult> r;
  for (int i = 0; i < 5; ++i) {
    auto out = tracker_.Update({Wrist(100 + 50.0f * i, 300)}, 12.1 + 0.1 * i);
    if (out) r = out;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(static_cast<double>(r->timestamp_ns), 12.5e9, 2.0);
  // 12.5 itself, fed as a double, gives the exact count.
  HandTracker exact;
  ASSERT_TRUE(exact.Initialize(config_));
  std::optional<HandSwipeResult> e;
  const double times[] = {12.1, 12.2, 12.3, 12.4, 12.5};
  for (int i = 0; i < 5; ++i) {
    auto out = exact.Update({Wrist(100 + 50.0f * i, 300)}, times[i]);
    if (out) e = out;
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->timestamp_ns, 12'500'000'000);
}

TEST_F(HandTrackerTest, FramesAfterADayOfUptimeStayDistinct) {
  const std::uint64_t base = 864'000ull * 1'000'000'000ull;
  std::optional<HandSwipeResult> r;
  std::uint64_t stamp = 0;
  for (int i = 0; i < 8 && !r; ++i) {
    stamp = base + static_cast<std::uint64_t>(i) * 33'000'000ull;
    r = tracker_.UpdateAt({Wrist(100 + 30.0f * i, 300)}, stamp);
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->timestamp_ns, static_cast<std::int64_t>(stamp));
  EXPECT_EQ(r->direction, 0);
}

TEST_F(HandTrackerTest, DebounceHoldsTheSameHandOnly) {
  ASSERT_TRUE(Sweep(100, 300, 1.0).has_value());  // right hand at 1.4 s
  // 0.3 s later the right hand sweeps again: suppressed while in debounce.
  std::optional<HandSwipeResult> again;
  for (int i = 0; i < 5; ++i) {
    auto r = tracker_.Update({Wrist(300 - 50.0f * i, 300)}, 1.5 + 0.05 * i);
    if (r && r->timestamp_ns <= 1'700'000'000) again = r;
  }
  EXPECT_FALSE(again.has_value());

  HandTracker other;
  ASSERT_TRUE(other.Initialize(config_));
  std::optional<HandSwipeResult> first, left;
  for (int i = 0; i < 5; ++i) {
    auto r = other.Update({Wrist(100 + 50.0f * i, 300, 0)}, 1.0 + 0.1 * i);
    if (r) first = r;
  }
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 5; ++i) {
    auto r = other.Update({Wrist(100 + 50.0f * i, 300, 1)}, 1.5 + 0.05 * i);
    if (r) left = r;
  }
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->hand, 1);
  EXPECT_LE(left->timestamp_ns, 1'700'000'000);
}

TEST_F(HandTrackerTest, BothHandsInOneFrameGiveTheRightHand) {
  std::optional<HandSwipeResult> r;
  for (int i = 0; i < 5; ++i) {
    auto out = tracker_.Update({Wrist(100 + 50.0f * i, 200, 1), Wrist(100 + 50.0f * i, 400, 0)}, 1.0 + 0.1 * i);
    if (out) r = out;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->hand, 0);
}

TEST_F(HandTrackerTest, EdgeDetectionsAndEmptyFramesLeaveTheTrackAlone) {
  tracker_.Update({Wrist(200, 300)}, 1.0);
  const auto* track = tracker_.Track(0);
  ASSERT_EQ(track->History().size(), 1u);
  tracker_.Update({Wrist(20, 300)}, 1.1);  // inside the 24 px edge
  EXPECT_EQ(track->History().size(), 1u);
  EXPECT_TRUE(track->IsActive());
  // Long after max_time_lost, a frame without detections changes nothing either.
  EXPECT_FALSE(tracker_.Update({}, 100.0).has_value());
  EXPECT_EQ(track->History().size(), 1u);
  EXPECT_TRUE(track->IsActive());
  // A frame with only the other hand ages it out.
  tracker_.Update({Wrist(200, 300, 1)}, 100.0);
  EXPECT_FALSE(track->IsActive());
  EXPECT_TRUE(track->History().empty());
}

TEST_F(HandTrackerTest, VerticalOrShortMotionNeverSwipes) {
  std::optional<HandSwipeResult> r;
  for (int i = 0; i < 10; ++i) {
    auto out = tracker_.Update({Wrist(200, 100 + 30.0f * i)}, 1.0 + 0.05 * i);
    if (out) r = out;
  }
  EXPECT_FALSE(r.has_value());
  HandTracker four;
  ASSERT_TRUE(four.Initialize(config_));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(four.Update({Wrist(100 + 70.0f * i, 300)}, 1.0 + 0.1 * i).has_value());
}

TEST_F(HandTrackerTest, FastSegmentTouchingTheBottomBandClearsTheHistory) {
  std::optional<HandSwipeResult> r;
  for (int i = 0; i < 5; ++i) {
    auto out = tracker_.Update({Wrist(100 + 50.0f * i, 520)}, 1.0 + 0.1 * i);
    if (out) r = out;
  }
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(tracker_.Track(0)->History().empty());
}

TEST_F(HandTrackerTest, MatchLimitIs180PixelsWithoutMaxDist) {
  YAML::Node config = YAML::Clone(config_);
  config.remove("max_dist");
  struct Case {
    float jump;
    bool matched;
  };
  for (const Case& c : {Case{179.0f, true}, Case{180.0f, false}, Case{181.0f, false}}) {
    HandTracker tracker;
    ASSERT_TRUE(tracker.Initialize(config));
    tracker.Update({Wrist(100, 300)}, 1.0);
    tracker.Update({Wrist(100 + c.jump, 300)}, 1.05);
    EXPECT_EQ(tracker.Track(0)->History().size(), c.matched ? 2u : 1u) << c.jump;
  }
  // The default document's 145 px limit.
  tracker_.Update({Wrist(100, 300)}, 1.0);
  tracker_.Update({Wrist(250, 300)}, 1.05);
  EXPECT_EQ(tracker_.Track(0)->History().size(), 1u);
}

TEST_F(HandTrackerTest, ResetAnchorsANewReferenceAndDropsTheDebounce) {
  ASSERT_TRUE(Sweep(100, 300, 1.0).has_value());
  EXPECT_TRUE(tracker_.HasReference());
  tracker_.Reset();
  EXPECT_FALSE(tracker_.HasReference());
  ASSERT_TRUE(Sweep(300, 100, 1.5).has_value());
}

TEST_F(HandTrackerTest, HeadRotationIsCompensatedAgainstTheReference) {
  // The head turns while the wrist stays put in the world: compensated positions do not move.
  std::optional<HandSwipeResult> r;
  for (int i = 0; i < 8; ++i) {
    HandDetection d = Wrist(234.024658f, 316.694916f);
    const float yaw = 0.05f * i;
    d.rotation = Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitY()).toRotationMatrix();
    // Where a world-fixed wrist straight ahead at the start appears after the head turned.
    const Eigen::Vector3f p = d.rotation.transpose() * Eigen::Vector3f(0, 0, 0.5f);
    d.x = 240.536865f * p.x() / p.z() + 234.024658f;
    auto out = tracker_.Update({d}, 1.0 + 0.1 * i);
    if (out) r = out;
  }
  EXPECT_FALSE(r.has_value());
  EXPECT_NEAR(tracker_.Track(0)->FilteredX(), 234.024658f, 1.0f);
}

TEST(HandTrackerConfig, MissingKeysAreReported) {
  YAML::Node config = Ombrivance::Config::GetDefaultConfig("hand_tracker_config.yaml");
  config.remove("min_dt");
  HandTracker tracker;
  try {
    tracker.Initialize(config);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing config key: min_dt");
  }
  YAML::Node noMatrix = Ombrivance::Config::GetDefaultConfig("hand_tracker_config.yaml");
  noMatrix.remove("camera_matrix");
  EXPECT_THROW(tracker.Initialize(noMatrix), YAML::InvalidNode);
}

}  // namespace
