#include <sstream>

#include <gtest/gtest.h>

#include "log_fixture.h"
#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "geometry/debug_drawing/debug_drawing.h"
#include "geometry/vidor_imu_calibration.h"
#include "utils/yaml/yaml_utils.h"

using namespace Ombrivance::Geometry;
namespace UU = Ombrivance::Unity::Utils;

namespace {

std::string Camera(const std::string& model, const std::string& extra = "") {
  return "{intrinsics_k_matrix: [[240, 0, 320], [0, 240, 240], [0, 0, 1]], instrinsics_distortion_array: [0.1, 0.01], "
         "width: 640, height: 480, projection_model: " +
         model + ", extrinsics_matrix: [[1,0,0,0.05],[0,1,0,0.01],[0,0,1,0.02],[0,0,0,1]]" + extra + "}";
}

std::string Stereo(const std::string& left, const std::string& right) {
  return "{left_cam_calibration: " + left + ", right_cam_calibration: " + right + "}";
}

class GeoCalibrationTest : public perception_test::LoggedTest {};

template <typename T>
void ExpectBadConversionOf(const YAML::Node& node) {
  try {
    (void)node.as<VidorCameraCalibration>();
    FAIL() << "no error";
  } catch (const YAML::TypedBadConversion<T>&) {
  } catch (const std::exception& e) {
    FAIL() << "wrong error: " << e.what();
  }
}

}  // namespace

TEST_F(GeoCalibrationTest, StereoCalibrationFromYaml) {
  const auto c = YAML::Load(Stereo(Camera("FishEye624"), Camera("pinhole"))).as<VidorCameraCalibration>();
  EXPECT_EQ(c.GetLeftCamCalibration()->GetProjectionModel(), ProjectionModel::kFisheye624);
  EXPECT_EQ(c.GetLeftCamCalibration()->GetDistortion().size(), 12u);
  EXPECT_EQ(c.GetRightCamCalibration()->GetProjectionModel(), ProjectionModel::kPinhole);
  EXPECT_EQ(c.GetLeftExtrinsics().GetTranslation(), Eigen::Vector3f(0.05f, 0.01f, 0.02f));
  EXPECT_EQ(c.GetLeftCamCalibration()->GetWidth(), 640);

  ExpectBadConversionOf<ProjectionModel>(YAML::Load(Stereo(Camera("2"), Camera("pinhole"))));
  ExpectBadConversionOf<ProjectionModel>(YAML::Load(Stereo(Camera("unknown"), Camera("pinhole"))));
  // Spelled without the library's "instrinsics": the camera conversion fails first.
  std::string misspelt = Camera("pinhole");
  misspelt.replace(misspelt.find("instrinsics_distortion_array"), 28, "intrinsics_distortion_array");
  ExpectBadConversionOf<std::shared_ptr<ICamCalibrationInterface>>(YAML::Load(Stereo(Camera("pinhole"), misspelt)));
  std::string noWidth = Camera("pinhole");
  noWidth.replace(noWidth.find("width: 640, "), 12, "");
  ExpectBadConversionOf<std::shared_ptr<ICamCalibrationInterface>>(YAML::Load(Stereo(noWidth, Camera("pinhole"))));
  // The stereo error itself: a missing camera or extrinsics.
  ExpectBadConversionOf<VidorCameraCalibration>(YAML::Load("{left_cam_calibration: " + Camera("pinhole") + "}"));
  std::string noExtrinsics = Camera("pinhole");
  noExtrinsics = noExtrinsics.substr(0, noExtrinsics.find(", extrinsics_matrix")) + "}";
  ExpectBadConversionOf<VidorCameraCalibration>(YAML::Load(Stereo(Camera("pinhole"), noExtrinsics)));
  ExpectBadConversionOf<unsigned int>(YAML::Load(Stereo(Camera("pinhole", ", width: -1").replace(
                                                            Camera("pinhole").find("width: 640, "), 12, ""),
                                                        Camera("pinhole"))));
}

TEST_F(GeoCalibrationTest, DefaultCalibration) {
  const auto c = GetDefaultVidorCameraCalibration();
  for (const auto& cam : {c->GetLeftCamCalibration(), c->GetRightCamCalibration()}) {
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->GetProjectionModel(), ProjectionModel::kPinhole);
    EXPECT_EQ(cam->GetWidth(), 640);
    EXPECT_EQ(cam->GetHeight(), 480);
    EXPECT_EQ(cam->GetDistortion().size(), 5u);
  }
  EXPECT_EQ(c->GetLeftCamCalibration()->GetDistortion(),
            (std::vector<float>{0.0643846691f, -0.0246611815f, 0.0042406409f, 0.00150854723f, 0}));
  EXPECT_EQ(c->GetRightCamCalibration()->GetIntrinsics()(1, 2), 254.0654f);
  EXPECT_EQ(c->GetRightExtrinsics().GetMatrix()(0, 3), 0.0516428f);
  EXPECT_EQ(c->GetLeftExtrinsics().GetMatrix()(2, 1), -0.2478667f);
  EXPECT_TRUE(c->IsEqual(*GetDefaultVidorCameraCalibration()));
  VidorCameraCalibration moved = *c;
  moved.SetRightExtrinsics(Pose::Identity());
  EXPECT_FALSE(c->IsEqual(moved));

  const std::string text = c->ToString();
  EXPECT_EQ(text.rfind("\nExtrinsics Left:\n", 0), 0u);
  EXPECT_NE(text.find("\n\nLeft Camera Calibration: \nProjection Model:\nkPinhole\n"), std::string::npos);
  EXPECT_NE(text.find("\n\nExtrinsics Right:\n"), std::string::npos);
  std::ostringstream os;
  os << *c;
  EXPECT_EQ(os.str(), text);
}

TEST_F(GeoCalibrationTest, TransformToCameraAndTriangulation) {
  auto cam = std::shared_ptr<ICamCalibrationInterface>(CamCalibrationFactory::CreateCameraCalibration(
      ProjectionModel::kPinhole, (Eigen::Matrix3f() << 240, 0, 320, 0, 240, 240, 0, 0, 1).finished(), {}, 640, 480));
  const Pose p(Eigen::Vector3f(0.1f, 0.2f, 1.0f), Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitY())));
  const Pose rightExtrinsics(Eigen::Vector3f(0.06f, 0, 0), Eigen::Matrix3f::Identity());
  const VidorCameraCalibration identity(cam, cam, Pose::Identity(), rightExtrinsics);
  EXPECT_TRUE(identity.TransformToCamera(p, Pose::Identity(), false).GetMatrix().isApprox(p.GetMatrix()));
  EXPECT_TRUE(identity.TransformToCamera(p, Pose::Identity(), true)
                  .GetMatrix()
                  .isApprox((rightExtrinsics.Inverse() * p).GetMatrix()));
  const Pose head(Eigen::Vector3f(0, 0, -1), Eigen::Matrix3f::Identity());
  EXPECT_TRUE(identity.TransformToCamera(p, head, false).GetTranslation().isApprox(Eigen::Vector3f(0.1f, 0.2f, 2.0f)));

  // A head-frame point seen by both cameras triangulates back to itself.
  const auto c = GetDefaultVidorCameraCalibration();
  const Eigen::Vector3f x(0.05f, -0.03f, 0.8f);
  const auto project = [&](const std::shared_ptr<ICamCalibrationInterface>& model, const Pose& e) {
    const Eigen::Matrix<float, 3, 4> proj = model->GetIntrinsics() * e.Inverse().GetMatrix().topRows<3>();
    const Eigen::Vector3f h = proj * x.homogeneous();
    return std::vector<cv::Point2f>{{h.x() / h.z(), h.y() / h.z()}};
  };
  const auto points = c->TriangulatePoints(project(c->GetLeftCamCalibration(), c->GetLeftExtrinsics()),
                                           project(c->GetRightCamCalibration(), c->GetRightExtrinsics()));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_NEAR(points[0].x, x.x(), 1e-4f);
  EXPECT_NEAR(points[0].y, x.y(), 1e-4f);
  EXPECT_NEAR(points[0].z, x.z(), 1e-3f);

  // The debug drawing draws the three axes into a colour copy.
  const cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(0));
  const cv::Mat drawn = c->DrawPoseInCamera(Pose::Identity(), Pose(Eigen::Vector3f(0, 0, 0.5f), Eigen::Matrix3f::Identity()),
                                            grey, false);
  EXPECT_EQ(drawn.type(), CV_8UC3);
  EXPECT_GT(cv::countNonZero(drawn.reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(grey), 0);
  const cv::Mat colour = Ombrivance::Utils::DebugDrawing::ToBgr(drawn);
  EXPECT_EQ(cv::norm(colour, drawn, cv::NORM_INF), 0.0);
}

TEST_F(GeoCalibrationTest, ImuCalibrationYaml) {
  const auto imu = YAML::Load("{extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
                              "gyro_bias: [0.1, 0.2, 0.3], accel_bias: [1, 2, 3]}")
                       .as<VidorImuCalibration>();
  EXPECT_EQ(imu.gyro_bias, Eigen::Vector3f(0.1f, 0.2f, -0.3f));
  EXPECT_EQ(imu.accel_bias, Eigen::Vector3f(1, 2, -3));
  const YAML::Node written(imu);
  EXPECT_EQ(written["gyro_bias"].as<Eigen::Vector3f>(), Eigen::Vector3f(0.1f, 0.2f, 0.3f));
  EXPECT_THROW(YAML::Load("{gyro_bias: [0, 0, 0], accel_bias: [0, 0, 0]}").as<VidorImuCalibration>(), YAML::InvalidNode);
}

TEST_F(GeoCalibrationTest, CameraTransferFromTheClientFrame) {
  YAML::Node config = YAML::Load(
      "{other: 1, vidor_camera_calibration: {"
      "left_cam_calibration: {extrinsics_matrix: [[1,0,0,0.05],[0,1,0.5,0.01],[0,0.25,1,0.02],[0,0,0,1]], "
      "intrinsics_k_matrix: [[240, 0, 320], [0, 241, 242], [0, 0, 1]], instrinsics_distortion_array: [0.3, 0.2, 0.1], "
      "width: 640, height: 480, projection_model: 2}, "
      "right_cam_calibration: {extrinsics_matrix: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
      "intrinsics_k_matrix: [[1, 0, 2], [0, 3, 4], [0, 0, 1]], instrinsics_distortion_array: [1, 2, 3, 4, 5, 6, 7], "
      "width: 640, height: 480, projection_model: 7}}}");
  UU::TransferCamCalibrationConfigUnityToCv(config);
  const YAML::Node left = config["vidor_camera_calibration"]["left_cam_calibration"];
  const Eigen::Matrix4f e = left["extrinsics_matrix"].as<Eigen::Matrix4f>();
  EXPECT_EQ(Eigen::Vector3f(e.block<3, 1>(0, 3)), Eigen::Vector3f(0.05f, -0.01f, 0.02f));
  EXPECT_EQ(e(1, 2), -0.5f);   // row 1, column 2 changes sign
  EXPECT_EQ(e(2, 1), -0.25f);  // and so does column 1
  EXPECT_EQ(e(1, 1), 1.0f);
  EXPECT_EQ(left["projection_model"].as<std::string>(), "fisheye624");
  EXPECT_EQ(config["vidor_camera_calibration"]["right_cam_calibration"]["projection_model"].as<std::string>(), "unknown");
  EXPECT_EQ(left["intrinsics_k_matrix"][1][2].as<float>(), 242.0f);
  EXPECT_EQ(left["instrinsics_distortion_array"].as<std::vector<float>>(), (std::vector<float>{0.3f, 0.2f, 0.1f}));
  EXPECT_EQ(config["other"].as<int>(), 1);
  // The textual model now reads; "unknown" does not.
  EXPECT_EQ(left.as<std::shared_ptr<ICamCalibrationInterface>>()->GetProjectionModel(), ProjectionModel::kFisheye624);

  // A second run converts the extrinsics back, then fails on the text.
  try {
    UU::TransferCamCalibrationConfigUnityToCv(config);
    FAIL();
  } catch (const YAML::TypedBadConversion<int>&) {
  }
  EXPECT_EQ(Eigen::Vector3f(left["extrinsics_matrix"].as<Eigen::Matrix4f>().block<3, 1>(0, 3)),
            Eigen::Vector3f(0.05f, 0.01f, 0.02f));

  YAML::Node badMatrix = YAML::Load("{vidor_camera_calibration: {left_cam_calibration: {extrinsics_matrix: [1]}}}");
  EXPECT_THROW(UU::TransferCamCalibrationConfigUnityToCv(badMatrix), YAML::TypedBadConversion<Eigen::Matrix4f>);

  YAML::Node none = YAML::Load("{a: 1}");
  UU::TransferCamCalibrationConfigUnityToCv(none);
  EXPECT_EQ(log_.lines().front(),
            "[critical] [Ombrivance::Unity::Utils::TransferCamCalibrationConfigUnityToCv] Config doesn't have camera "
            "calibration section!!");
  EXPECT_EQ(log_.countSubstring("] Config doesn't have camera calibration section!!"), 1u) << log_.dump();
  EXPECT_EQ(YAML::Dump(none), "{a: 1}");
}

TEST_F(GeoCalibrationTest, ImuTransferFromTheClientFrame) {
  YAML::Node config = YAML::Load(
      "{vidor_imu_calibration: {extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
      "gyro_bias: [0.1, 0.2, 0.3], accel_bias: [1, 2, 3]}}");
  UU::FixHeadsetImuCalibrationConfig(config);
  UU::TransferHeadsetImuCalibrationConfigUnityToCv(config);
  const Eigen::Matrix4f m = config["vidor_imu_calibration"]["extrinsics_to_headpose"].as<Eigen::Matrix4f>();
  Eigen::Matrix4f expected;
  expected << 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1;
  EXPECT_TRUE(m.isApprox(expected, 1e-6f)) << m;
  EXPECT_EQ(m(0, 3), 0.0f);
  EXPECT_EQ(m(1, 3), 0.0f);
  EXPECT_EQ(m(2, 3), 0.0f);
  EXPECT_EQ(config["vidor_imu_calibration"]["gyro_bias"].as<Eigen::Vector3f>(), Eigen::Vector3f(0.1f, 0.2f, 0.3f));

  // The pose form of the fix: columns (c1, c2, c3) become (-c2, -c3, c1).
  Eigen::Matrix3f r;
  r << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const Pose fixed = UU::FixHeadsetImuExtrinsics(Pose(Eigen::Vector3f(1, 2, 3), r));
  Eigen::Matrix3f expectedR;
  expectedR << -2, -3, 1, -5, -6, 4, -8, -9, 7;
  EXPECT_TRUE(fixed.GetRotation().isApprox(expectedR, 1e-6f));
  EXPECT_EQ(fixed.GetTranslation(), Eigen::Vector3f(1, 2, 3));

  YAML::Node none = YAML::Load("{a: 1}");
  UU::FixHeadsetImuCalibrationConfig(none);
  UU::TransferHeadsetImuCalibrationConfigUnityToCv(none);
  EXPECT_EQ(log_.countSubstring("] Config doesn't have imu calibration section!!"), 2u) << log_.dump();
  EXPECT_TRUE(log_.containsInOrder(
      {"[critical] [Ombrivance::Unity::Utils::FixHeadsetImuCalibrationConfig] Config doesn't have imu calibration "
       "section!!",
       "[critical] [Ombrivance::Unity::Utils::TransferHeadsetImuCalibrationConfigUnityToCv] Config doesn't have imu "
       "calibration section!!"})) << log_.dump();
  EXPECT_EQ(log_.countSubstring("Backtrace Start"), 2u);
  EXPECT_EQ(YAML::Dump(none), "{a: 1}");
}

TEST_F(GeoCalibrationTest, ClientRecords) {
  UU::UnityCamCalibrationRecord cam{};
  const float k[9] = {240, 0, 0, 0, 241, 0, 320, 242, 1};  // column by column
  std::copy(std::begin(k), std::end(k), cam.intrinsics);
  for (int i = 0; i < 16; ++i) cam.distortion[i] = 0.01f * static_cast<float>(i + 1);
  cam.width = 640;
  cam.height = 480;
  cam.projection_model = 0;
  const auto pinhole = UU::ConvertUnityCamCalibration(cam);
  ASSERT_TRUE(pinhole);
  EXPECT_EQ(pinhole->GetIntrinsics()(0, 2), 320.0f);
  EXPECT_EQ(pinhole->GetDistortion().size(), 5u);

  cam.projection_model = 2;  // fisheye 624 is not a client model here
  log_.clear();
  EXPECT_FALSE(UU::ConvertUnityCamCalibration(cam));
  EXPECT_EQ(log_.countSubstring("] Unknown projection model!"), 1u) << log_.dump();

  UU::UnityVidorCameraCalibrationRecord stereo{};
  stereo.left = stereo.right = cam;
  stereo.left.projection_model = stereo.right.projection_model = 1;
  stereo.left_extrinsics = {{0.05f, 0.01f, 0.02f}, {0, 0, 0, 1}};
  stereo.right_extrinsics = {{0, 0, 0}, {0, 0, 0, 2}};
  const auto converted = UU::ConvertUnityVidorCameraCalibration(stereo);
  EXPECT_EQ(converted.GetLeftCamCalibration()->GetProjectionModel(), ProjectionModel::kFisheye);
  EXPECT_EQ(converted.GetLeftExtrinsics().GetTranslation(), Eigen::Vector3f(0.05f, -0.01f, 0.02f));
  EXPECT_EQ(UU::ConvertUnityPoseRecord(stereo.left_extrinsics).GetTranslation(), Eigen::Vector3f(0.05f, 0.01f, 0.02f));
}
