// Pose in one camera: PnP and the known-rotation translation solve, on exact pinhole projections.
#include <atomic>
#include <numeric>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "config/default_config.h"
#include "localization/pnp/pnp.h"
#include "localization/rotation_localization/rotation_based_localization.h"
#include "localization_test_support.h"
#include "testsupport/perception_log_capture.h"

namespace {

using namespace Ombrivance::Geometry;
using localization_test::Cloud;
using localization_test::Pinhole;
using localization_test::Project;
using localization_test::TiltedPose;

// The pinhole model, counting its undistortion calls and optionally failing them as OpenCV does.
class ProbeCamera : public PinholeCalibration {
 public:
  explicit ProbeCamera(bool fail)
      : PinholeCalibration(Pinhole()->GetIntrinsics(), std::vector<float>(5, 0.0f), 640, 480), fail_(fail) {}
  std::vector<cv::Point2f> UndistortPoints(const std::vector<cv::Point2f>& points,
                                           const Eigen::Matrix3f& k) const override {
    ++calls;
    if (fail_) CV_Error(cv::Error::StsBadArg, "bad points");
    return PinholeCalibration::UndistortPoints(points, k);
  }
  mutable std::atomic<int> calls{0};

 private:
  bool fail_;
};

void ExpectPoseNear(const Pose& actual, const Pose& expected, float tolerance) {
  EXPECT_TRUE(actual.GetTranslation().isApprox(expected.GetTranslation(), tolerance))
      << actual.GetTranslation().transpose() << " vs " << expected.GetTranslation().transpose();
  EXPECT_TRUE(actual.GetRotation().isApprox(expected.GetRotation(), tolerance)) << actual.GetRotation();
}

// The lines of the solver's error, which carries OpenCV's own text.
std::vector<std::string> ErrorLines(const testsupport::PerceptionLogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines())
    if (line.rfind("[error] solvePnPRansac throwed an exception:", 0) == 0) out.push_back(line);
  return out;
}

YAML::Node PlainPnp() { return YAML::Load("{use_ransac: false, flags: 0}"); }

TEST(PnP, NeedsFourPointsBeforeTouchingTheSolver) {
  auto camera = std::make_shared<ProbeCamera>(false);
  PnP pnp;
  ASSERT_TRUE(pnp.Initialize(camera, YAML::Load("{use_ransac: false, flags: 6}")));
  const Pose truth = TiltedPose({0.01f, -0.02f, 0.5f});
  // A planar square: IPPE solves four coplanar points exactly.
  const std::vector<Eigen::Vector3f> square = {{-0.05f, -0.05f, 0}, {0.05f, -0.05f, 0}, {0.05f, 0.05f, 0}, {-0.05f, 0.05f, 0}};
  std::vector<int> inliers = {42};
  const std::vector<Eigen::Vector3f> three(square.begin(), square.begin() + 3);
  EXPECT_FALSE(pnp.EstimatePose(three, Project(three, truth), std::nullopt, inliers).has_value());
  EXPECT_EQ(camera->calls.load(), 0);
  EXPECT_EQ(inliers, std::vector<int>{42});

  const auto pose = pnp.EstimatePose(square, Project(square, truth), std::nullopt, inliers);
  EXPECT_EQ(camera->calls.load(), 1);
  ASSERT_TRUE(pose.has_value());
  ExpectPoseNear(*pose, truth, 1e-3f);
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PnP, PlainSolveReportsEveryPairAsInlier) {
  PnP pnp;
  ASSERT_TRUE(pnp.Initialize(Pinhole(), PlainPnp()));
  const auto model = Cloud(12);
  const Pose truth = TiltedPose({-0.03f, 0.02f, 0.6f});
  auto image = Project(model, truth);
  image[5] += Eigen::Vector2f(40.0f, -30.0f);  // a poor pair is still reported
  std::vector<int> inliers;
  ASSERT_TRUE(pnp.EstimatePose(model, image, std::nullopt, inliers).has_value());
  std::vector<int> all(12);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(inliers, all);
}

TEST(PnP, RansacWithTheScreenDocumentFindsTheExactPose) {
  const YAML::Node pnpSection = Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml")["pose_estimation"]["pnp"];
  PnP pnp;
  ASSERT_TRUE(pnp.Initialize(Pinhole(), pnpSection));
  EXPECT_TRUE(pnp.use_ransac);
  EXPECT_FLOAT_EQ(pnp.reprojection_error, 0.5f);
  const auto model = Cloud(30);
  const Pose truth = TiltedPose({0.05f, 0.01f, 0.7f});
  auto image = Project(model, truth);
  image[3] += Eigen::Vector2f(150.0f, 90.0f);
  std::vector<int> inliers;
  const auto pose = pnp.EstimatePose(model, image, std::nullopt, inliers);
  ASSERT_TRUE(pose.has_value());
  ExpectPoseNear(*pose, truth, 1e-3f);
  EXPECT_EQ(inliers.size(), 29u);
  EXPECT_EQ(std::find(inliers.begin(), inliers.end(), 3), inliers.end());
}

TEST(PnP, ObjectCentreLeavesAnExactPoseUnchanged) {
  const auto model = Cloud(10);
  const Pose truth = TiltedPose({0.02f, -0.01f, 0.55f});
  const auto image = Project(model, truth);
  PnP plain;
  ASSERT_TRUE(plain.Initialize(Pinhole(), PlainPnp()));
  std::vector<int> inliers;
  const auto without = plain.EstimatePose(model, image, std::nullopt, inliers);
  ASSERT_TRUE(without.has_value());

  YAML::Node centred = PlainPnp();
  centred["object_center_p_surface"] = YAML::Load("[[0, -1, 0, 0.04], [1, 0, 0, -0.02], [0, 0, 1, 0.01], [0, 0, 0, 1]]");
  PnP pnp;
  ASSERT_TRUE(pnp.Initialize(Pinhole(), centred));
  EXPECT_TRUE(pnp.use_object_center);
  EXPECT_TRUE((pnp.surface_p_object_center * pnp.object_center_p_surface).isIdentity(1e-6f));
  const auto with = pnp.EstimatePose(model, image, std::nullopt, inliers);
  ASSERT_TRUE(with.has_value());
  ExpectPoseNear(*with, *without, 1e-4f);
  ExpectPoseNear(*with, truth, 1e-3f);
}

TEST(PnP, ConfigurationKeysAndTheirFaults) {
  testsupport::PerceptionLogCapture log;
  PnP pnp;
  EXPECT_TRUE(pnp.Initialize(Pinhole(), YAML::Load("{flags: 6}")));
  EXPECT_TRUE(log.contains("[info] Initializing PnP"));
  for (const char* key : {"use_extrinsic_guess", "iterations_count", "reprojection_error", "confidence", "use_ransac"})
    EXPECT_TRUE(log.contains(std::string("[warning] Couldn't find ") + key + " in yaml")) << key;
  EXPECT_FALSE(log.contains("[warning] Couldn't find object_center_p_surface in yaml"));
  EXPECT_EQ(pnp.flags, 6);
  EXPECT_EQ(pnp.iterations_count, 100);
  EXPECT_FLOAT_EQ(pnp.reprojection_error, 8.0f);
  EXPECT_TRUE(pnp.use_ransac);
  EXPECT_FALSE(pnp.use_object_center);
  EXPECT_EQ(pnp.camera_matrix.at<float>(0, 2), 320.0f);
  EXPECT_EQ(pnp.camera_matrix.at<float>(1, 1), 500.0f);

  PnP threeRows;
  EXPECT_THROW(threeRows.Initialize(Pinhole(), YAML::Load("{object_center_p_surface: [[1,0,0,0],[0,1,0,0],[0,0,1,0]]}")),
               YAML::TypedBadConversion<Eigen::Matrix4f>);
  PnP badFlag;
  EXPECT_THROW(badFlag.Initialize(Pinhole(), YAML::Load("{flags: six}")), YAML::TypedBadConversion<int>);
}

TEST(PnP, SolverFaultsGiveNoPose) {
  testsupport::PerceptionLogCapture log;
  const auto model = Cloud(8);
  const auto image = Project(model, TiltedPose({0, 0, 0.5f}));
  std::vector<int> inliers = {7};
  {
    PnP pnp;
    ASSERT_TRUE(pnp.Initialize(std::make_shared<ProbeCamera>(true), PlainPnp()));
    EXPECT_FALSE(pnp.EstimatePose(model, image, std::nullopt, inliers).has_value());
  }
  ASSERT_EQ(ErrorLines(log).size(), 1u);
  EXPECT_NE(ErrorLines(log)[0].find("bad points"), std::string::npos);
  // An unknown solver method fails inside OpenCV the same way.
  PnP pnp;
  ASSERT_TRUE(pnp.Initialize(Pinhole(), YAML::Load("{use_ransac: false, flags: 77}")));
  log.clear();
  EXPECT_FALSE(pnp.EstimatePose(model, image, std::nullopt, inliers).has_value());
  EXPECT_EQ(ErrorLines(log).size(), 1u);
  EXPECT_EQ(inliers, std::vector<int>{7});
  // Pairs that do not match up have no pose.
  PnP plain;
  ASSERT_TRUE(plain.Initialize(Pinhole(), PlainPnp()));
  std::vector<Eigen::Vector2f> shorter(image.begin(), image.end() - 1);
  EXPECT_FALSE(plain.EstimatePose(model, shorter, std::nullopt, inliers).has_value());
}

TEST(RotationBasedLocalization, LinearRegressionReturnsTheTranslationAndTheGivenRotation) {
  RotationBasedLocalization estimator;
  ASSERT_TRUE(estimator.Initialize(Pinhole(), YAML::Load("{optimization_type: linear_regression}")));
  const auto model = Cloud(9);
  const Eigen::Vector3f t0(0.04f, -0.03f, 0.65f);
  std::vector<int> inliers;
  const auto pose = estimator.EstimatePose(model, Project(model, Pose(t0, Eigen::Matrix3f::Identity())),
                                           Pose::Identity(), inliers);
  ASSERT_TRUE(pose.has_value());
  EXPECT_TRUE(pose->GetTranslation().isApprox(t0, 1e-4f)) << pose->GetTranslation().transpose();
  EXPECT_TRUE(pose->GetRotation().isIdentity(1e-6f));
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // A tilted prior: the rotation out is the prior's, only the translation is solved.
  const Pose truth = TiltedPose({-0.02f, 0.05f, 0.8f});
  const auto tilted = estimator.EstimatePose(model, Project(model, truth), truth, inliers);
  ASSERT_TRUE(tilted.has_value());
  EXPECT_TRUE(tilted->GetTranslation().isApprox(truth.GetTranslation(), 1e-4f));
  EXPECT_TRUE(tilted->GetRotation().isApprox(truth.GetRotation(), 1e-6f));
}

TEST(RotationBasedLocalization, RansacFromTheKeyboardDocumentIgnoresAnOutlier) {
  testsupport::PerceptionLogCapture log;
  const YAML::Node section = Ombrivance::Config::GetDefaultConfig("keyboard_tracking_config.yaml")["pose_estimation"]
                                                                  ["rotation_based_pose_estimation"];
  RotationBasedLocalization estimator;
  ASSERT_TRUE(estimator.Initialize(Pinhole(), section));
  EXPECT_EQ(estimator.GetOptimizationType(), RotationBasedLocalization::OptimizationType::kRansac);
  EXPECT_TRUE(log.contains("[info] Initializing Rotation Based Localization"));
  EXPECT_TRUE(log.contains("[info] Initializing with RANSAC params: max iter: 30, inlier threshold: 12, min number of inliers: 3"));
  const auto model = Cloud(12);
  const Pose truth = TiltedPose({0.01f, 0.02f, 0.5f});
  auto image = Project(model, truth);
  image[4] += Eigen::Vector2f(300.0f, 200.0f);
  std::vector<int> inliers;
  const auto pose = estimator.EstimatePose(model, image, truth, inliers);
  ASSERT_TRUE(pose.has_value());
  EXPECT_TRUE(pose->GetTranslation().isApprox(truth.GetTranslation(), 1e-4f));
  EXPECT_EQ(inliers.size(), 11u);
  EXPECT_EQ(std::find(inliers.begin(), inliers.end(), 4), inliers.end());
}

TEST(RotationBasedLocalization, ConfigurationAndInputFaults) {
  testsupport::PerceptionLogCapture log;
  struct Case {
    const char* yaml;
    const char* line;
  };
  for (const Case& c : {Case{"{optimization_type: RANSAC}", "[critical] Unknown optimization type: RANSAC"},
                        Case{"{ransac_params: {}}", "[critical] Didn't supply optimization type!"}}) {
    log.clear();
    RotationBasedLocalization estimator;
    EXPECT_FALSE(estimator.Initialize(Pinhole(), YAML::Load(c.yaml))) << c.yaml;
    EXPECT_TRUE(log.contains(c.line)) << c.yaml;
  }
  RotationBasedLocalization incomplete;
  EXPECT_ANY_THROW(incomplete.Initialize(Pinhole(), YAML::Load("{optimization_type: ransac}")));

  RotationBasedLocalization estimator;
  ASSERT_TRUE(estimator.Initialize(Pinhole(), YAML::Load("{optimization_type: linear_regression}")));
  const auto model = Cloud(6);
  const auto image = Project(model, Pose({0, 0, 0.5f}, Eigen::Matrix3f::Identity()));
  std::vector<int> inliers = {3};
  log.clear();
  EXPECT_FALSE(estimator.EstimatePose(model, image, std::nullopt, inliers).has_value());
  EXPECT_TRUE(log.contains("[critical] camera_r_object is not set"));
  const std::vector<Eigen::Vector2f> shorter(image.begin(), image.end() - 1);
  EXPECT_FALSE(estimator.EstimatePose(model, shorter, Pose::Identity(), inliers).has_value());
  EXPECT_EQ(inliers, std::vector<int>{3});
}

}  // namespace
