#include <array>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "log_fixture.h"
#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"
#include "geometry/calibration/cam_calibration/fisheye624_calibration.h"
#include "geometry/pose.h"

using namespace Ombrivance::Geometry;

namespace {

Eigen::Matrix3f K(float fx, float fy, float cx, float cy) {
  Eigen::Matrix3f k;
  k << fx, 0, cx, 0, fy, cy, 0, 0, 1;
  return k;
}

std::shared_ptr<ICamCalibrationInterface> Make(ProjectionModel model, std::vector<float> d,
                                               Eigen::Matrix3f k = K(200, 200, 320, 240)) {
  return std::shared_ptr<ICamCalibrationInterface>(
      CamCalibrationFactory::CreateCameraCalibration(model, k, d, 640, 480));
}

class GeoCameraTest : public perception_test::LoggedTest {};

}  // namespace

TEST(GeoCameraNames, StringToProjectionModel) {
  const std::pair<const char*, ProjectionModel> cases[] = {
      {"pinhole", ProjectionModel::kPinhole},      {"PinHole", ProjectionModel::kPinhole},
      {"FISHEYE", ProjectionModel::kFisheye},      {"fishEye", ProjectionModel::kFisheye},
      {"FishEye624", ProjectionModel::kFisheye624}, {"fisheye624", ProjectionModel::kFisheye624},
      {"fish eye", ProjectionModel::kUnknown},     {"fish", ProjectionModel::kUnknown},
      {"", ProjectionModel::kUnknown},             {"0", ProjectionModel::kUnknown},
  };
  for (const auto& [name, model] : cases) EXPECT_EQ(StringToProjectionModel(name), model) << name;
  EXPECT_EQ(ProjectionModelToString(ProjectionModel::kFisheye624), "FISHEYE624");
  EXPECT_EQ(ProjectionModelToString(static_cast<ProjectionModel>(7)), "UNKNOWN");
}

TEST_F(GeoCameraTest, FactoryAndCoefficientCounts) {
  for (int bad : {255, 3}) {
    log_.clear();
    EXPECT_EQ(CamCalibrationFactory::CreateCameraCalibration(static_cast<ProjectionModel>(bad), K(1, 1, 0, 0), {},
                                                             640, 480),
              nullptr);
    EXPECT_EQ(log_.countSubstring("] Unknown projection model!"), 1u) << log_.dump();
    EXPECT_EQ(log_.lines().front(),
              "[critical] [Ombrivance::Geometry::CamCalibrationFactory::CreateCameraCalibration] Unknown projection "
              "model!");
    EXPECT_EQ(log_.countSubstring("Backtrace Start"), 1u) << log_.dump();
  }

  auto pin8 = Make(ProjectionModel::kPinhole, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(pin8->GetDistortion(), (std::vector<float>{1, 2, 3, 4, 5}));
  auto pin4 = Make(ProjectionModel::kPinhole, {1, 2, 3, 4});
  EXPECT_EQ(pin4->GetDistortion(), (std::vector<float>{1, 2, 3, 4, 0}));
  std::ostringstream os;
  pin4->Print(os);
  EXPECT_EQ(os.str(),
            "\nProjection Model:\nkPinhole\nIntrinsics Matrix:\n200   0 320\n  0 200 240\n  0   0   1\n"
            "\nDistortion Coefficients: 1,2,3,4,0,\nwidth: 640\nheight: 480\n");

  log_.clear();
  auto fe5 = Make(ProjectionModel::kFisheye, {1, 2, 3, 4, 5});
  EXPECT_EQ(fe5->GetDistortion(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[warning] [Ombrivance::Geometry::FisheyeCalibration::FisheyeCalibration] "
                                                   "Fisheye calibration requires 4 distortion coefficients, got 5"});
  auto fe2 = Make(ProjectionModel::kFisheye, {1, 2});
  EXPECT_EQ(fe2->GetDistortion(), (std::vector<float>{1, 2, 0, 0}));
  log_.clear();
  Make(ProjectionModel::kFisheye, {1, 2, 3, 4});
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();

  EXPECT_EQ(Make(ProjectionModel::kFisheye624, {1})->GetDistortion().size(), 12u);
  EXPECT_EQ(Make(ProjectionModel::kFisheye624, std::vector<float>(16, 0.5f))->GetDistortion().size(), 12u);
}

TEST(GeoCamera, IsEqualComparesEveryInput) {
  auto a = Make(ProjectionModel::kPinhole, {0.1f, 0.2f});
  EXPECT_TRUE(a->IsEqual(*Make(ProjectionModel::kPinhole, {0.1f, 0.2f})));
  EXPECT_FALSE(a->IsEqual(*Make(ProjectionModel::kPinhole, {0.1f, 0.3f})));
  EXPECT_FALSE(a->IsEqual(*Make(ProjectionModel::kFisheye624, {0.1f, 0.2f})));
  EXPECT_FALSE(a->IsEqual(*Make(ProjectionModel::kPinhole, {0.1f, 0.2f}, K(201, 200, 320, 240))));
}

TEST(GeoCamera, Fisheye624WithoutDistortionIsEquidistant) {
  auto cam = Make(ProjectionModel::kFisheye624, std::vector<float>(12, 0.0f));
  const auto r = cam->ProjectPoints({{1, 0, 1}, {0, 0, 3}, {0, 0, -1}}, Pose::Identity(), true);
  EXPECT_NEAR(r.points[0].x, 477.0796f, 1e-3f);
  EXPECT_NEAR(r.points[0].y, 240.0f, 1e-4f);
  EXPECT_EQ(r.points[1], cv::Point2f(320, 240));
  EXPECT_EQ(r.valid, (std::vector<bool>{true, true, false}));
  const auto center = cam->UndistortPoints({{320, 240}}, Eigen::Matrix3f::Identity());
  EXPECT_EQ(center[0], cv::Point2f(0, 0));
  EXPECT_EQ(static_cast<Fisheye624Calibration&>(*cam).UnprojectPixel(320, 240), Eigen::Vector3f(0, 0, 1));
}

TEST(GeoCamera, Fisheye624ProjectionRoundTrips) {
  const std::vector<float> d = {0.02f, -0.01f, 0.003f, 0, 0, 0, 0.001f, -0.0005f, 0.0004f, 0, -0.0003f, 0};
  const Eigen::Matrix3f k = K(240, 238, 330, 245);
  auto cam = Make(ProjectionModel::kFisheye624, d, k);
  std::vector<cv::Point3f> pts;
  for (float x = -0.8f; x <= 0.8f; x += 0.4f)
    for (float y = -0.6f; y <= 0.6f; y += 0.3f) pts.emplace_back(x, y, 1.0f);
  const auto projected = cam->ProjectPoints(pts, Pose::Identity(), false);
  const auto normalised = cam->UndistortPoints(projected.points, Eigen::Matrix3f::Identity());
  const auto pixels = cam->UndistortPoints(projected.points, k);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(normalised[i].x, pts[i].x, 1e-5f) << i;
    EXPECT_NEAR(normalised[i].y, pts[i].y, 1e-5f) << i;
    EXPECT_NEAR(pixels[i].x, 240 * pts[i].x + 330, 3e-3f) << i;
    EXPECT_NEAR(pixels[i].y, 238 * pts[i].y + 245, 3e-3f) << i;
  }
  // The undistortion maps sample the distorted image where the projection lands.
  const auto maps = cam->ComputeUndistortionMaps(k, 4, 3);
  EXPECT_EQ(maps.first.rows, 3);
  EXPECT_EQ(maps.first.cols, 4);
  const auto p = cam->ProjectPoints({{(2 - 330) / 240.0f, (1 - 245) / 238.0f, 1}}, Pose::Identity(), false);
  EXPECT_NEAR(maps.first.at<float>(1, 2), p.points[0].x, 1e-3f);
  EXPECT_NEAR(maps.second.at<float>(1, 2), p.points[0].y, 1e-3f);
}

TEST(GeoCamera, PinholeValidityAndOpenCvAgreement) {
  const std::vector<float> d = {0.1f, -0.05f, 0.001f, 0.002f, 0.01f};
  auto cam = Make(ProjectionModel::kPinhole, d);
  const Pose pose(Eigen::Vector3f(0, 0, 0), Eigen::Matrix3f::Identity());
  const std::vector<cv::Point3f> pts = {{0.2f, 0.1f, 1}, {5, 0, 1}, {0.1f, 0.1f, -1}};
  const auto unchecked = cam->ProjectPoints(pts, pose, false);
  EXPECT_EQ(unchecked.valid, (std::vector<bool>{true, true, true}));
  std::vector<cv::Point2f> expected, ideal;
  cv::projectPoints(pts, cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), cam->GetCvIntrinsics(), d, expected);
  cv::projectPoints(pts, cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), cam->GetCvIntrinsics(), cv::noArray(), ideal);
  EXPECT_EQ(unchecked.points, expected);

  const auto checked = cam->ProjectPoints(pts, pose, true);
  EXPECT_EQ(checked.valid, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(checked.points[0], expected[0]);
  EXPECT_EQ(checked.points[1], ideal[1]);  // its ideal projection is far outside the image

  const auto undistorted = cam->UndistortPoints({unchecked.points[0]}, Eigen::Matrix3f::Identity());
  EXPECT_NEAR(undistorted[0].x, 0.2f, 1e-3f);
  EXPECT_NEAR(undistorted[0].y, 0.1f, 1e-3f);

  auto fe = Make(ProjectionModel::kFisheye, {0.01f, 0.002f, 0, 0});
  const auto fp = fe->ProjectPoints({{0.2f, 0.1f, 1}, {0, 0, -1}}, pose, true);
  EXPECT_EQ(fp.valid, (std::vector<bool>{true, false}));
  const auto fu = fe->UndistortPoints({fp.points[0]}, Eigen::Matrix3f::Identity());
  EXPECT_NEAR(fu[0].x, 0.2f, 1e-4f);
  EXPECT_NEAR(fu[0].y, 0.1f, 1e-4f);
}

TEST(GeoCamera, RmsReprojectionError) {
  auto cam = Make(ProjectionModel::kPinhole, {});
  const std::vector<cv::Point3f> obj = {{0, 0, 1}, {0.1f, 0, 1}};
  const auto proj = cam->ProjectPoints(obj, Pose::Identity(), false);
  EXPECT_EQ(ComputeRmsReprojectionError(obj, proj.points, cam, Pose::Identity()), 0.0f);
  std::vector<cv::Point2f> img = proj.points;
  img[1] += cv::Point2f(3, 4);
  EXPECT_NEAR(ComputeRmsReprojectionError(obj, img, cam, Pose::Identity()), 3.5355339f, 1e-5f);
  EXPECT_TRUE(std::isnan(ComputeRmsReprojectionError({}, {}, Make(ProjectionModel::kFisheye624, {}), Pose::Identity())));
}

namespace {

// Camera-frame poses: straight ahead, small and large turns, the screen seen edge on, one corner
// behind the camera, and a rotation a float away from orthogonal.
std::vector<Pose> OutlinePoses() {
  std::vector<Pose> poses;
  const std::pair<float, Eigen::Vector3f> turns[] = {
      {0.0f, {0, 1, 0}},       {0.003f, {1, 0, 0}},        {0.25f, {0.2f, 1, 0.1f}}, {1.2f, {0.5f, -0.3f, 1}},
      {1.5607f, {0, 1, 0}},    {3.0f, {0.3f, 0.3f, 0.9f}}, {3.14159f, {0, 0, 1}},    {0.7f, {-1, 0.2f, 0.4f}},
  };
  const Eigen::Vector3f places[] = {{0, 0, 1}, {0.3f, -0.2f, 0.6f}, {-0.5f, 0.4f, 2.5f}, {0.05f, 0, 0.1f}};
  for (const auto& [angle, axis] : turns)
    for (const Eigen::Vector3f& t : places) poses.emplace_back(t, Eigen::Matrix3f(Eigen::AngleAxisf(angle, axis.normalized())));
  Eigen::Matrix3f skewed = Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitY()).toRotationMatrix();
  skewed(0, 1) += 3e-7f;
  poses.emplace_back(Eigen::Vector3f(0.1f, 0, 0.8f), skewed);
  return poses;
}

}  // namespace

// The fixed-size outline projection gives the pixels and flags of ProjectPoints for every model,
// including corners behind the camera and ones whose distortion folds back far outside the image.
TEST(GeoCamera, OutlineProjectionEqualsProjectPoints) {
  const std::vector<Eigen::Vector3f> outline = {{-0.156f, -0.0975f, 0}, {0.156f, -0.0975f, 0}, {0.156f, 0.0975f, 0},
                                                {-0.156f, 0.0975f, 0},  {0, 0, 0.05f},          {0.4f, -0.3f, 0.2f},
                                                {2.0f, 1.5f, -0.3f},    {0, 0, -1.2f}};
  std::vector<cv::Point3f> cvOutline;
  for (const auto& p : outline) cvOutline.emplace_back(p.x(), p.y(), p.z());
  const std::pair<ProjectionModel, std::vector<float>> models[] = {
      {ProjectionModel::kPinhole, {0.1f, -0.05f, 0.001f, 0.002f, 0.01f}},
      {ProjectionModel::kPinhole, {-0.3f, 0.12f, -0.0004f, 0.0007f, -0.02f}},
      {ProjectionModel::kFisheye, {0.01f, 0.002f, -0.003f, 0.0005f}},
      {ProjectionModel::kFisheye624, {0.02f, -0.01f, 0.003f, 0, 0.0001f, 0, 0.0004f, -0.0002f, 0.001f, 0, -0.0005f, 0}},
  };
  for (const auto& [model, d] : models) {
    const auto cam = Make(model, d, K(420, 415, 318, 243));
    ProjectionRotation rotation;
    for (const Pose& pose : OutlinePoses()) {
      const ProjectionResult expected = cam->ProjectPoints(cvOutline, pose, true);
      std::array<cv::Point2f, kMaxOutlinePoints> pixels;
      std::array<bool, kMaxOutlinePoints> valid;
      cam->ProjectOutline(outline, pose, rotation, pixels, valid);
      for (std::size_t i = 0; i < outline.size(); ++i) {
        SCOPED_TRACE(testing::Message() << ProjectionModelToString(model) << " " << pose << "point " << i);
        EXPECT_NEAR(pixels[i].x, expected.points[i].x, 1e-9);
        EXPECT_NEAR(pixels[i].y, expected.points[i].y, 1e-9);
        EXPECT_EQ(valid[i], expected.valid[i]);
      }
    }
  }
}

// The outline's in-front flags are ProjectPoints' also where a depth is zero or within rounding of
// it, and under intrinsics whose last row is not (0, 0, 1).
TEST(GeoCamera, OutlineInFrontFlagsEqualProjectPoints) {
  Eigen::Matrix3f tilted = K(420, 415, 318, 243);
  tilted.row(2) << 1e-4f, -2e-4f, 1.0f;
  const std::vector<Eigen::Vector3f> outline = {{-0.156f, -0.0975f, 0}, {0.156f, -0.0975f, 0}, {0.3f, 0.1f, 1e-7f},
                                                {0.1f, 0.2f, -1e-7f},   {0, 0, 0},              {1e20f, -1e20f, 0},
                                                {0, 0, 3e-8f},          {0.2f, 0, 0.5f}};
  std::vector<cv::Point3f> cvOutline;
  for (const auto& p : outline) cvOutline.emplace_back(p.x(), p.y(), p.z());
  // The camera's plane through the outline's plane, and turned a hair out of it.
  const Pose poses[] = {Pose::Identity(), Pose(Eigen::Vector3f(0.1f, 0, 0), Eigen::Matrix3f::Identity()),
                        Pose(Eigen::Vector3f(0, 0, 1e-7f), Eigen::Matrix3f(Eigen::AngleAxisf(1e-6f, Eigen::Vector3f::UnitX()))),
                        Pose(Eigen::Vector3f(0, 0, 1), Eigen::Matrix3f(Eigen::AngleAxisf(1.5707964f, Eigen::Vector3f::UnitY())))};
  for (const Eigen::Matrix3f& k : {K(420, 415, 318, 243), tilted}) {
    const auto cam = Make(ProjectionModel::kPinhole, {0.1f, -0.05f, 0.001f, 0.002f, 0.01f}, k);
    ProjectionRotation rotation;
    for (const Pose& pose : poses) {
      const ProjectionResult expected = cam->ProjectPoints(cvOutline, pose, true);
      std::array<cv::Point2f, kMaxOutlinePoints> pixels;
      std::array<bool, kMaxOutlinePoints> valid;
      cam->ProjectOutline(outline, pose, rotation, pixels, valid);
      for (std::size_t i = 0; i < outline.size(); ++i)
        EXPECT_EQ(valid[i], expected.valid[i]) << "row " << k.row(2) << " " << pose << "point " << i;
    }
  }
}

// The rotation vector read without an SVD is cv::Rodrigues's to the last bit whenever it is given,
// and it is given for nearly every rotation; near no turn and a half turn OpenCV answers.
TEST(GeoCamera, FloatRotationVectorMatchesRodrigues) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  };
  int given = 0;
  constexpr int kCount = 20000;
  for (int n = 0; n < kCount; ++n) {
    const Eigen::Vector3f axis = Eigen::Vector3f(next(), next(), next()).normalized();
    const float angle = n % 10 == 0 ? 1e-4f * next() : 3.14f * next();
    const Eigen::Matrix3f r = Eigen::AngleAxisf(angle, axis).toRotationMatrix();
    cv::Matx33f rm;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rm(i, j) = r(i, j);
    cv::Vec3f expected, fast;
    cv::Rodrigues(rm, expected);
    if (!detail::FloatRotationVector(r, fast)) continue;
    ++given;
    ASSERT_EQ(fast, expected) << "rotation " << n << "\n" << r;
  }
  EXPECT_GT(given, kCount * 8 / 10);
  cv::Vec3f untouched(7, 7, 7);
  EXPECT_FALSE(detail::FloatRotationVector(Eigen::Matrix3f::Identity(), untouched));
  EXPECT_FALSE(detail::FloatRotationVector(Eigen::Matrix3f::Identity() * 2.0f, untouched));
  EXPECT_FALSE(detail::FloatRotationVector(Eigen::Matrix3f::Constant(std::nanf("")), untouched));
  EXPECT_EQ(untouched, cv::Vec3f(7, 7, 7));
}
