// Keypoint localization: selection of confident keypoints, the estimator road, the score and the
// headset frame, on the pattern screen seen by an exact pinhole camera.
#include <cmath>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/default_config.h"
#include "localization/keypoints_localization/keypoints_localization.h"
#include "localization/pnp/pnp.h"
#include "localization/pose_estimation_factory.h"
#include "localization/rotation_localization/rotation_based_localization.h"
#include "localization_test_support.h"
#include "models/screen/screen_model.h"
#include "testsupport/perception_log_capture.h"

namespace {

using namespace Ombrivance::Geometry;
using Ombrivance::Keypoint;
using localization_test::Pinhole;
using localization_test::Project;
using localization_test::Stereo;
using localization_test::TiltedPose;

YAML::Node ScreenSection() {
  return YAML::Clone(Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml")["pose_estimation"]);
}

struct Screen {
  Ombrivance::Models::PatternScreen model{0.312f, 0.195f};
  std::array<Eigen::Vector3f, 4> corners;
  Screen() {
    model.ComputeKeypoints();
    std::copy(model.GetCorners().begin(), model.GetCorners().end(), corners.begin());
  }
  const std::vector<Eigen::Vector3f>& Keypoints() const { return model.GetKeypoints(); }
};

std::vector<Keypoint> Detection(const std::vector<Eigen::Vector3f>& model, const Pose& pose, float confidence = 0.99f) {
  std::vector<Keypoint> out;
  for (const Eigen::Vector2f& p : Project(model, pose)) out.push_back({p.x(), p.y(), confidence});
  return out;
}

// Answers every call with a fixed pose (or none) and counts the calls.
class FixedEstimator : public IPoseInCameraEstimation {
 public:
  explicit FixedEstimator(std::optional<Pose> pose) : pose_(std::move(pose)) {}
  bool Initialize(std::shared_ptr<ICamCalibrationInterface>, const YAML::Node&) override { return true; }
  std::optional<Pose> EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                   const std::vector<Eigen::Vector2f>& image_points, const std::optional<Pose>&,
                                   std::vector<int>& inliers) override {
    ++calls;
    points = object_points.size();
    EXPECT_EQ(object_points.size(), image_points.size());
    if (pose_) {
      inliers.resize(object_points.size());
      for (std::size_t i = 0; i < inliers.size(); ++i) inliers[i] = static_cast<int>(i);
    }
    return pose_;
  }
  int calls = 0;
  std::size_t points = 0;

 private:
  std::optional<Pose> pose_;
};

class KeypointsLocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(localization.Initialize(Stereo(), screen.Keypoints(), screen.corners, ScreenSection())); }
  Screen screen;
  KeypointsLocalization localization;
  Pose truth = TiltedPose({0.02f, -0.03f, 0.6f});
};

TEST_F(KeypointsLocalizationTest, ScreenDocumentSettings) {
  EXPECT_EQ(localization.GetMinLocalizationPoints(), 18u);
  EXPECT_FLOAT_EQ(localization.GetMinKeypointsConfidence(), 0.95f);
  EXPECT_NE(dynamic_cast<const IPoseInCameraEstimation*>(localization.GetEstimator(false)), nullptr);
  EXPECT_NE(localization.GetEstimator(false), localization.GetEstimator(true));
}

TEST_F(KeypointsLocalizationTest, OnlyMoreThanTheMinimumOfStrictlyConfidentKeypointsReachTheEstimator) {
  struct Case {
    const char* name;
    int confident;      // keypoints above the threshold
    int atThreshold;    // keypoints exactly at it
    std::size_t count;  // keypoints in the detection
    bool estimated;
  };
  for (const Case& c : {Case{"18 confident", 18, 0, 30, false}, Case{"19 confident", 19, 0, 30, true},
                        Case{"18 confident and one at the threshold", 18, 1, 30, false},
                        Case{"a short detection with 18 confident", 18, 0, 20, false},
                        Case{"a short detection with 19 confident", 19, 0, 20, true}}) {
    std::vector<Keypoint> detection = Detection(screen.Keypoints(), truth, 0.5f);
    detection.resize(c.count);
    for (int i = 0; i < c.confident; ++i) detection[static_cast<std::size_t>(i)].confidence = 0.96f;
    for (int i = 0; i < c.atThreshold; ++i) detection[static_cast<std::size_t>(c.confident + i)].confidence = 0.95f;
    detection.shrink_to_fit();  // reading past the list is caught by the address sanitizer
    FixedEstimator estimator(truth);
    const ObjectLocalization l =
        localization.LocalizeDetection(detection, estimator, Pinhole(), std::nullopt);
    EXPECT_EQ(estimator.calls, c.estimated ? 1 : 0) << c.name;
    if (c.estimated) {
      EXPECT_EQ(estimator.points, static_cast<std::size_t>(c.confident)) << c.name;
      EXPECT_GT(l.score, 0.99f) << c.name;
    } else {
      EXPECT_EQ(l.score, 0.0f) << c.name;
      EXPECT_TRUE(l.pose.GetMatrix().isIdentity()) << c.name;
    }
  }
}

TEST_F(KeypointsLocalizationTest, ExactDetectionLocalizesInTheHeadsetFrame) {
  const std::vector<Keypoint> detection = Detection(screen.Keypoints(), truth);
  const auto none = localization.Localize({}, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.empty());
  const auto records = localization.Localize({detection}, {detection}, std::nullopt, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].is_right_camera);
  EXPECT_TRUE(records[1].is_right_camera);
  for (const ObjectLocalization& l : records) {
    EXPECT_EQ(l.timestamp_ns, 0u);
    EXPECT_GT(l.score, 0.99f);
    EXPECT_TRUE(l.pose.GetTranslation().isApprox(truth.GetTranslation(), 1e-3f)) << l.pose.GetTranslation().transpose();
  }
}

TEST(KeypointsLocalization, PosesAreCarriedByTheCameraExtrinsics) {
  Screen screen;
  auto stereo = Stereo();
  const Pose left({0.03f, 0.0f, 0.0f}, Eigen::Quaternionf(Eigen::AngleAxisf(0.1f, Eigen::Vector3f::UnitY())));
  const Pose right({-0.03f, 0.01f, 0.0f}, Eigen::Matrix3f::Identity());
  stereo->SetLeftExtrinsics(left);
  stereo->SetRightExtrinsics(right);
  KeypointsLocalization localization;
  ASSERT_TRUE(localization.Initialize(stereo, screen.Keypoints(), screen.corners, ScreenSection()));
  const Pose truth = TiltedPose({0.0f, 0.02f, 0.5f});
  std::vector<Keypoint> lost = Detection(screen.Keypoints(), truth, 0.1f);
  const auto records =
      localization.Localize({Detection(screen.Keypoints(), truth), lost}, {lost}, std::nullopt, std::nullopt);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].pose.GetMatrix().isApprox((left * truth).GetMatrix(), 1e-3f));
  // No pose: the record carries the extrinsics themselves with score 0.
  EXPECT_EQ(records[1].pose.GetMatrix(), left.GetMatrix());
  EXPECT_EQ(records[1].score, 0.0f);
  EXPECT_FALSE(records[1].is_right_camera);
  EXPECT_EQ(records[2].pose.GetMatrix(), right.GetMatrix());
  EXPECT_TRUE(records[2].is_right_camera);
}

TEST_F(KeypointsLocalizationTest, DistanceBoundIsInclusiveAndAFartherPoseKeepsItsPose) {
  for (const float z : {1.3f, std::nextafter(1.3f, 2.0f)}) {
    const Pose pose({0.0f, 0.0f, z}, Eigen::Matrix3f::Identity());
    FixedEstimator estimator(pose);
    const ObjectLocalization l =
        localization.LocalizeDetection(Detection(screen.Keypoints(), pose), estimator, Pinhole(), std::nullopt);
    EXPECT_EQ(l.pose.GetTranslation().z(), z);
    if (z == 1.3f)
      EXPECT_GT(l.score, 0.99f);
    else
      EXPECT_EQ(l.score, 0.0f);
  }
  FixedEstimator nothing(std::nullopt);
  const ObjectLocalization l =
      localization.LocalizeDetection(Detection(screen.Keypoints(), truth), nothing, Pinhole(), std::nullopt);
  EXPECT_EQ(nothing.calls, 1);
  EXPECT_EQ(l.score, 0.0f);
  EXPECT_TRUE(l.pose.GetMatrix().isIdentity());
}

TEST(KeypointsLocalization, RotationBasedEstimatorsUseThePriors) {
  Screen screen;
  YAML::Node config = ScreenSection();
  config["pose_estimation_type"] = "rotation_based_pose_estimation";
  config["rotation_based_pose_estimation"] = YAML::Load(
      "{min_localization_points: 7, min_keypoints_confidence_th: 0.5, optimization_type: linear_regression}");
  KeypointsLocalization localization;
  ASSERT_TRUE(localization.Initialize(Stereo(), screen.Keypoints(), screen.corners, config));
  EXPECT_EQ(localization.GetMinLocalizationPoints(), 7u);
  const Pose truth = TiltedPose({0.01f, 0.0f, 0.7f});
  const auto records = localization.Localize({Detection(screen.Keypoints(), truth)}, {Detection(screen.Keypoints(), truth)},
                                             truth, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].pose.GetTranslation().isApprox(truth.GetTranslation(), 1e-4f));
  EXPECT_GT(records[0].score, 0.99f);
  EXPECT_EQ(records[1].score, 0.0f);  // no prior for the right camera
}

TEST(KeypointsLocalization, InitializationFaults) {
  Screen screen;
  testsupport::PerceptionLogCapture log;
  struct Case {
    const char* name;
    std::function<void(YAML::Node&)> edit;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"upper-case type", [](YAML::Node& c) { c["pose_estimation_type"] = "PnP"; c["PnP"] = c["pnp"]; },
       {"[critical] Unknown pose estimation type", "[critical] Failed to instantiate pose estimator"}},
      {"no size floor", [](YAML::Node& c) { c["score_calculation"].remove("min_object_size_pixels"); },
       {"[warning] Couldn't find min_object_size_pixels in yaml", "[critical] Didn't supply min keyboard size",
        "[critical] Failed to initialize score calculator"}},
      {"no distance", [](YAML::Node& c) { c["score_calculation"].remove("max_localization_distance"); },
       {"[critical] Didn't supply max localization distance", "[critical] Failed to initialize score calculator"}},
      {"no constant", [](YAML::Node& c) { c["score_calculation"].remove("score_control_const"); },
       {"[critical] Didn't supply score control constant", "[critical] Failed to initialize score calculator"}},
      {"rotation without its type",
       [](YAML::Node& c) { c["pose_estimation_type"] = "rotation_based_pose_estimation"; c["rotation_based_pose_estimation"] = YAML::Load("{a: 1}"); },
       {"[critical] Didn't supply optimization type!", "[critical] Failed to initialize pose estimator"}},
  };
  for (const Case& c : cases) {
    log.clear();
    YAML::Node config = ScreenSection();
    c.edit(config);
    KeypointsLocalization localization;
    EXPECT_FALSE(localization.Initialize(Stereo(), screen.Keypoints(), screen.corners, config)) << c.name;
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
  }
  // Structural faults leave Initialize as YAML errors.
  for (const char* drop : {"pose_estimation_type", "pnp", "score_calculation"}) {
    YAML::Node config = ScreenSection();
    config.remove(drop);
    KeypointsLocalization localization;
    EXPECT_THROW(localization.Initialize(Stereo(), screen.Keypoints(), screen.corners, config), YAML::Exception) << drop;
  }
  // Missing selection keys only warn.
  log.clear();
  YAML::Node config = ScreenSection();
  config["pnp"].remove("min_localization_points");
  KeypointsLocalization localization;
  EXPECT_TRUE(localization.Initialize(Stereo(), screen.Keypoints(), screen.corners, config));
  EXPECT_TRUE(log.contains("[warning] Couldn't find min_localization_points in yaml"));
  EXPECT_EQ(localization.GetMinLocalizationPoints(), 0u);
}

TEST(PoseEstimationFactory, TypesByExactName) {
  EXPECT_EQ(PoseEstimationTypeFromString("pnp"), PoseEstimationType::kPnP);
  EXPECT_EQ(PoseEstimationTypeFromString("rotation_based_pose_estimation"), PoseEstimationType::kRotationBased);
  for (const char* text : {"PnP", "rotation_based", "pnp ", ""}) EXPECT_EQ(PoseEstimationTypeFromString(text), PoseEstimationType::kUnknown);
  EXPECT_NE(dynamic_cast<PnP*>(PoseEstimationFactory::Instantiate("pnp").get()), nullptr);
  EXPECT_NE(dynamic_cast<RotationBasedLocalization*>(PoseEstimationFactory::Instantiate(PoseEstimationType::kRotationBased).get()),
            nullptr);
  testsupport::PerceptionLogCapture log;
  EXPECT_EQ(PoseEstimationFactory::Instantiate(PoseEstimationType::kUnknown), nullptr);
  EXPECT_TRUE(log.contains("[critical] Unknown pose estimation type"));
}

// Projects (x, y, z) to the pixel (x, y); one chosen corner can be made unprojectable.
class PlaneCamera : public PinholeCalibration {
 public:
  explicit PlaneCamera(int invalid = -1)
      : PinholeCalibration(Pinhole()->GetIntrinsics(), std::vector<float>(5, 0.0f), 640, 480), invalid_(invalid) {}
  ProjectionResult ProjectPoints(const std::vector<cv::Point3f>& points, const Pose&, bool check) const override {
    ProjectionResult r;
    for (const auto& p : points) r.points.emplace_back(p.x, p.y);
    r.valid.assign(points.size(), true);
    if (check && invalid_ >= 0) r.valid[static_cast<std::size_t>(invalid_)] = false;
    return r;
  }

 private:
  int invalid_;
};

TEST(LocalizationScore, ScoreFallsWithTheErrorAgainstTheObjectSize) {
  LocalizationScoreCalculator calculator;
  // A 240 x 320 pixel outline: diagonal 400.
  const std::array<Eigen::Vector3f, 4> corners = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(240, 0, 0),
                                                  Eigen::Vector3f(240, 320, 0), Eigen::Vector3f(0, 320, 0)};
  ASSERT_TRUE(calculator.Initialize(30, corners, ScreenSection()["score_calculation"]));
  EXPECT_EQ(calculator.min_object_size_pixels_sq, 25.0f);
  EXPECT_FLOAT_EQ(calculator.max_localization_distance_sq, 1.69f);
  const std::vector<Eigen::Vector3f> model = {{100, 100, 0}, {200, 50, 0}};
  auto camera = std::make_shared<PlaneCamera>();
  const Pose pose = Pose::Identity();
  struct Case {
    float error;
    float expected;
  };
  for (const Case& c : {Case{0.0f, 1.0f}, Case{6.0f, std::exp(-0.25f)}, Case{12.0f, std::exp(-1.0f)}}) {
    // Both pairs off by the same distance: the RMS error is that distance.
    const std::vector<Eigen::Vector2f> image = {{100 + c.error, 100}, {200, 50 - c.error}};
    EXPECT_NEAR(calculator.CalculateScore({0, 1}, model, image, pose, camera), c.expected, 1e-6f) << c.error;
  }
  EXPECT_NEAR(std::exp(-0.25f), 0.7788f, 1e-4f);
  EXPECT_EQ(calculator.CalculateScore({}, model, {{100, 100}, {200, 50}}, pose, camera), 0.0f);
  // Only the inliers count.
  EXPECT_EQ(calculator.CalculateScore({1}, model, {{900, 900}, {200, 50}}, pose, camera), 1.0f);
  for (int corner = 0; corner < 4; ++corner) {
    EXPECT_EQ(calculator.CalculateScore({0}, model, {{100, 100}, {200, 50}}, pose, std::make_shared<PlaneCamera>(corner)),
              0.0f);
  }
}

TEST(LocalizationScore, SmallObjectsAreScoredAtTheSizeFloor) {
  LocalizationScoreCalculator calculator;
  const std::array<Eigen::Vector3f, 4> tiny = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(6, 0, 0),
                                               Eigen::Vector3f(6, 8, 0), Eigen::Vector3f(0, 8, 0)};  // diagonal 10
  ASSERT_TRUE(calculator.Initialize(4, tiny, ScreenSection()["score_calculation"]));
  const float c2 = 0.015f * 0.015f;
  const float score = calculator.CalculateScore({0}, {{1, 1, 0}}, {{2, 1}}, Pose::Identity(), std::make_shared<PlaneCamera>());
  EXPECT_NEAR(score, std::exp(-1.0f / (4.0f * c2 * 25.0f * 25.0f)), 1e-6f);
  // A real corner behind the camera cannot be projected.
  auto pinhole = Pinhole();
  const std::array<Eigen::Vector3f, 4> deep = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(0.1f, 0, 0),
                                               Eigen::Vector3f(0.1f, 0.1f, -1.0f), Eigen::Vector3f(0, 0.1f, 0)};
  LocalizationScoreCalculator behind;
  ASSERT_TRUE(behind.Initialize(4, deep, ScreenSection()["score_calculation"]));
  const Pose at({0, 0, 0.5f}, Eigen::Matrix3f::Identity());
  const std::vector<Eigen::Vector3f> model = {{0.01f, 0.01f, 0}};
  EXPECT_EQ(behind.CalculateScore({0}, model, Project(model, at), at, pinhole), 0.0f);
}

}  // namespace
