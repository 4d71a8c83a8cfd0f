// The motion detector: entering and leaving the static state with the screen document's
// thresholds, the reference pose and the re-initialisation.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/motion_detector/motion_detector.h"
#include "config/default_config.h"
#include "math/utils/math_utils.h"
#include "testsupport/perception_log_capture.h"

namespace {

using Ombrivance::Algorithms::Ema;
using Ombrivance::Algorithms::MotionDetector;
using Ombrivance::Geometry::Pose;

YAML::Node ScreenSection() {
  return YAML::Clone(Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml")["motion_detector"]);
}

Pose At(const Eigen::Vector3f& t, float yaw_deg = 0.0f) {
  return Pose(t, Eigen::Quaternionf(Eigen::AngleAxisf(yaw_deg * 3.14159265f / 180.0f, Eigen::Vector3f::UnitZ())));
}

const Eigen::Vector3f kScreen(0.1f, -0.2f, 0.6f);

class MotionDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(detector.Initialize(ScreenSection())); }
  // Records the reference and gives the smoothers their first pose.
  void Settle(const Eigen::Vector3f& t) {
    detector.Update(At(t), 1);
    detector.Update(At(t), 2);
    ASSERT_FALSE(detector.IsStatic());
  }
  MotionDetector detector;
};

TEST_F(MotionDetectorTest, FirstUpdateOnlyRecordsTheReference) {
  detector.Update(At(kScreen), 100);
  EXPECT_FALSE(detector.IsStatic());
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 0u);
  EXPECT_EQ(detector.GetPositionMotionM(), 0.0f);
  EXPECT_EQ(detector.GetHeadingMotionDeg(), 0.0f);
  EXPECT_EQ(detector.GetReferencePose().GetTranslation(), kScreen);
}

TEST_F(MotionDetectorTest, ConstantPoseIsStaticFromTheThirdUpdate) {
  struct Step {
    std::uint64_t t;
    bool isStatic;
    std::uint64_t lastMotion;
  };
  for (const Step& s : {Step{10, false, 0}, Step{20, false, 20}, Step{30, true, 30}, Step{40, true, 30},
                        Step{50, true, 30}}) {
    detector.Update(At(kScreen), s.t);
    EXPECT_EQ(detector.IsStatic(), s.isStatic) << s.t;
    EXPECT_EQ(detector.GetLastMotionTimestampNs(), s.lastMotion) << s.t;
  }
}

TEST_F(MotionDetectorTest, EntryNeedsAPoseStrictlyCloserThanTheThresholds) {
  ASSERT_NE(Ombrivance::Math::Utils::GetYawDegrees(At(kScreen, 0.05f).GetRotation()), 0.0f);
  struct Case {
    const char* name;
    Pose pose;
    bool isStatic;
  };
  for (const Case& c : {Case{"1.9 cm, 0.05 degrees", At(kScreen + Eigen::Vector3f(0.019f, 0, 0), 0.05f), true},
                        Case{"exactly 2 cm", At(Eigen::Vector3f(0, 0, 1) + Eigen::Vector3f(0.02f, 0, 0)), false},
                        Case{"0.2 degrees", At(kScreen, 0.2f), false}}) {
    MotionDetector d;
    ASSERT_TRUE(d.Initialize(ScreenSection()));
    const Eigen::Vector3f start = c.pose.GetTranslation().z() == 1.0f ? Eigen::Vector3f(0, 0, 1) : kScreen;
    d.Update(At(start), 1);
    d.Update(At(start), 2);
    d.Update(c.pose, 3);
    EXPECT_EQ(d.IsStatic(), c.isStatic) << c.name;
    EXPECT_EQ(d.GetLastMotionTimestampNs(), 3u) << c.name;  // the entering update still counts as motion
    EXPECT_EQ(d.GetReferencePose().GetTranslation(), c.pose.GetTranslation()) << c.name;
  }
  MotionDetector exact;
  ASSERT_TRUE(exact.Initialize(ScreenSection()));
  exact.Update(At({0, 0, 1}), 1);
  exact.Update(At({0, 0, 1}), 2);
  exact.Update(At({0.02f, 0, 1}), 3);
  EXPECT_FLOAT_EQ(exact.GetPositionMotionM(), 0.02f);
}

TEST_F(MotionDetectorTest, WhileStaticTheReferenceStaysAndDriftIsSmoothed) {
  Settle(kScreen);
  detector.Update(At(kScreen), 3);
  ASSERT_TRUE(detector.IsStatic());
  const Pose reference = detector.GetReferencePose();
  // 3 cm of drift: the delta smoother reports it at once on its first sample, under the exit.
  detector.Update(At(kScreen + Eigen::Vector3f(0, 0.03f, 0)), 4);
  EXPECT_TRUE(detector.IsStatic());
  EXPECT_FLOAT_EQ(detector.GetPositionMotionM(), 0.03f);
  EXPECT_EQ(detector.GetReferencePose().GetMatrix(), reference.GetMatrix());
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 3u);
  // A heading of 10 degrees: smoothed 0.3 * 10 = 3 degrees, still static; the next one exceeds 5.
  detector.Update(At(kScreen, 10.0f), 5);
  EXPECT_TRUE(detector.IsStatic());
  EXPECT_NEAR(detector.GetHeadingMotionDeg(), 3.0f, 1e-3f);
  detector.Update(At(kScreen, 10.0f), 6);
  EXPECT_FALSE(detector.IsStatic());
  EXPECT_NEAR(detector.GetHeadingMotionDeg(), 5.1f, 1e-3f);
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 3u);
  // The pose filters restarted on leaving and took that pose: the same pose again re-enters.
  detector.Update(At(kScreen, 10.0f), 7);
  EXPECT_TRUE(detector.IsStatic());
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 7u);
  EXPECT_EQ(detector.GetReferencePose().GetMatrix(), At(kScreen, 10.0f).GetMatrix());
}

TEST_F(MotionDetectorTest, AJumpInTheFirstStaticPeriodLeavesAtOnce) {
  Settle(kScreen);
  detector.Update(At(kScreen), 3);
  ASSERT_TRUE(detector.IsStatic());
  detector.Update(At(kScreen + Eigen::Vector3f(0.2f, 0, 0)), 4);
  EXPECT_FALSE(detector.IsStatic());
  EXPECT_FLOAT_EQ(detector.GetPositionMotionM(), 0.2f);
}

TEST_F(MotionDetectorTest, ReferenceNearTheOriginMeansWaiting) {
  detector.Update(At({0, 0, 0.000005f}), 1);
  detector.Update(At({0.3f, 0, 0.5f}), 2);  // the reference was "not set": recorded again
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 0u);
  EXPECT_EQ(detector.GetReferencePose().GetTranslation(), Eigen::Vector3f(0.3f, 0, 0.5f));
}

TEST_F(MotionDetectorTest, ReinitialisationKeepsTheStateOrRefusesABadNode) {
  testsupport::PerceptionLogCapture log;
  Settle(kScreen);
  detector.Update(At(kScreen), 3);
  ASSERT_TRUE(detector.IsStatic());
  YAML::Node incomplete = ScreenSection();
  incomplete.remove("delta_ema_alpha");
  EXPECT_FALSE(detector.Initialize(incomplete));
  EXPECT_EQ(log.count("[warning] Couldn't find delta_ema_alpha in yaml"), 1u);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.lines()[1].rfind("[error] Failed to initialize MotionDetector: ", 0), 0u) << log.lines()[1];
  EXPECT_FLOAT_EQ(detector.GetConfig().delta_ema_alpha, 0.3f);
  // The old smoothers and reference stay: the same pose is still static.
  detector.Update(At(kScreen), 4);
  EXPECT_TRUE(detector.IsStatic());
  EXPECT_EQ(detector.GetLastMotionTimestampNs(), 3u);

  const YAML::Node root = YAML::Load("{}");
  EXPECT_FALSE(detector.Initialize(root["motion_detector"]));
  log.clear();
  YAML::Node tuned = ScreenSection();
  tuned["position_threshold_m_exit"] = 0.5f;
  ASSERT_TRUE(detector.Initialize(tuned));
  EXPECT_TRUE(log.contains("[info] MotionDetector initialized with config:\n" + YAML::Dump(tuned)));
  EXPECT_TRUE(detector.IsStatic());  // the flag survives
  EXPECT_EQ(detector.GetReferencePose().GetTranslation(), Eigen::Vector3f::Zero());
  EXPECT_FLOAT_EQ(detector.GetConfig().position_threshold_m_exit, 0.5f);
}

TEST(MotionDetector, UpdatesBeforeInitialisationAreIgnored) {
  MotionDetector detector;
  detector.Update(At(kScreen), 5);
  EXPECT_FALSE(detector.IsStatic());
  EXPECT_EQ(detector.GetReferencePose().GetTranslation(), Eigen::Vector3f::Zero());
}

TEST(MotionDetector, OrientationSmootherInterpolatesOnTheSphere) {
  Ema<Eigen::Quaternionf> ema(0.5f, Eigen::Quaternionf::Identity());
  const Eigen::Quaternionf a(Eigen::AngleAxisf(0.0f, Eigen::Vector3f::UnitY()));
  const Eigen::Quaternionf b(Eigen::AngleAxisf(1.0f, Eigen::Vector3f::UnitY()));
  ema.Update(a);
  EXPECT_TRUE(ema.value.isApprox(a));
  ema.Update(b);
  EXPECT_TRUE(ema.value.isApprox(Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY())), 1e-5f));
  // The opposite sign of the same rotation blends the short way.
  Ema<Eigen::Quaternionf> flipped(0.5f, Eigen::Quaternionf::Identity());
  flipped.Update(a);
  flipped.Update(Eigen::Quaternionf(-b.coeffs()));
  EXPECT_TRUE(flipped.value.isApprox(Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY())), 1e-5f));
  Ema<float> scalar(0.3f, 0.0f);
  scalar.Update(0.2f);
  EXPECT_EQ(scalar.value, 0.2f);
  scalar.Update(1.2f);
  EXPECT_FLOAT_EQ(scalar.value, 0.5f);
}

}  // namespace
