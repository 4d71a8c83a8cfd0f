#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"

#include <sstream>

#include <opencv2/calib3d.hpp>

#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"
#include "geometry/debug_drawing/debug_drawing.h"
#include "utils/yaml/yaml_eigen.h"

namespace Ombrivance::Geometry {

namespace {

const char* const kDefaultCalibration = R"yaml(
vidor_camera_calibration:
left_cam_calibration:
  extrinsics_matrix: [[0.9990205, 0.01561972, 0.04140268, -0.05253156],
                      [-0.02538405, 0.9686682, 0.2470577, 0.0008654605],
                      [-0.03624649, -0.2478667, 0.9681159, -0.002845622],
                      [0, 0, 0, 1],]
  intrinsics_k_matrix: [[238.3059, 0, 333.7961], [0, 238.465, 241.8309], [0, 0, 1]]
  instrinsics_distortion_array:
    - 0.0643846691
    - -0.0246611815
    - 0.0042406409
    - 0.00150854723
    - 0
    - 0
    - -0.0246611815
  width: 640
  height: 480
  projection_model: "pinhole"
right_cam_calibration:
  extrinsics_matrix: [[0.9992746, 0.01692136, -0.03411543, 0.0516428],
                      [-0.008468557, 0.972165, 0.2341444, 0.001337051],
                      [0.03712786, -0.2336856, 0.9716031, -0.003084771],
                      [0, 0, 0, 1],]
  intrinsics_k_matrix: [[240.0076, 0, 311.1085], [0, 239.8396, 254.0654], [0, 0, 1]]
  instrinsics_distortion_array:
    - 0.0641540438
    - -0.0256097056
    - 0.00173471798
    - -0.00256692595
    - 0
    - 0
    - -0.0256097056
  width: 640
  height: 480
  projection_model: "pinhole"
)yaml";

cv::Mat ProjectionOf(const ICamCalibrationInterface& camera, const Pose& extrinsics) {
  const Eigen::Matrix<float, 3, 4> p = camera.GetIntrinsics() * extrinsics.Inverse().GetMatrix().topRows<3>();
  cv::Mat out(3, 4, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out.at<float>(r, c) = p(r, c);
  return out;
}

}  // namespace

VidorCameraCalibration::VidorCameraCalibration(std::shared_ptr<ICamCalibrationInterface> left,
                                               std::shared_ptr<ICamCalibrationInterface> right,
                                               const Pose& left_extrinsics, const Pose& right_extrinsics)
    : left_(std::move(left)),
      right_(std::move(right)),
      leftExtrinsics_(left_extrinsics),
      rightExtrinsics_(right_extrinsics) {}

Pose VidorCameraCalibration::TransformToCamera(const Pose& pose, const Pose& head_pose, bool right) const {
  return TransformPose(RelativePose(head_pose, pose), HeadToCamera(right));
}

std::vector<cv::Point3f> VidorCameraCalibration::TriangulatePoints(const std::vector<cv::Point2f>& left_points,
                                                                   const std::vector<cv::Point2f>& right_points) const {
  const cv::Mat pl = ProjectionOf(*left_, leftExtrinsics_);
  const cv::Mat pr = ProjectionOf(*right_, rightExtrinsics_);
  cv::Mat homogeneous;
  cv::triangulatePoints(pl, pr, left_points, right_points, homogeneous);
  cv::Mat h;
  homogeneous.convertTo(h, CV_32F);
  std::vector<cv::Point3f> out;
  out.reserve(static_cast<std::size_t>(h.cols));
  for (int i = 0; i < h.cols; ++i) {
    const float w = h.at<float>(3, i);
    out.emplace_back(h.at<float>(0, i) / w, h.at<float>(1, i) / w, h.at<float>(2, i) / w);
  }
  return out;
}

bool VidorCameraCalibration::IsEqual(const VidorCameraCalibration& other) const {
  const auto same = [](const std::shared_ptr<ICamCalibrationInterface>& a,
                       const std::shared_ptr<ICamCalibrationInterface>& b) {
    if (!a || !b) return a == b;  // empty models only match empty models
    return a->IsEqual(*b);
  };
  return same(left_, other.left_) && same(right_, other.right_) && leftExtrinsics_ == other.leftExtrinsics_ &&
         rightExtrinsics_ == other.rightExtrinsics_;
}

std::string VidorCameraCalibration::ToString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const VidorCameraCalibration& c) {
  os << "\nExtrinsics Left:\n" << c.GetLeftExtrinsics().GetMatrix() << "\n" << "\nLeft Camera Calibration: ";
  if (auto left = c.GetLeftCamCalibration()) left->Print(os);
  os << "\n" << "\nExtrinsics Right:\n" << c.GetRightExtrinsics().GetMatrix() << "\n" << "\nRight Camera Calibration: ";
  if (auto right = c.GetRightCamCalibration()) right->Print(os);
  os << "\n";
  return os;
}

cv::Mat VidorCameraCalibration::DrawPoseInCamera(const Pose& first_pose, const Pose& second_pose,
                                                 const cv::Mat& image, bool right) const {
  const Pose& extrinsics = right ? rightExtrinsics_ : leftExtrinsics_;
  const Pose inCamera = extrinsics.Inverse() * (first_pose.Inverse() * second_pose);
  return Utils::DebugDrawing::DrawPoseAxes(image, inCamera, right ? right_ : left_, 0.05f);
}

std::shared_ptr<VidorCameraCalibration> GetDefaultVidorCameraCalibration() {
  return std::make_shared<VidorCameraCalibration>(YAML::Load(kDefaultCalibration).as<VidorCameraCalibration>());
}

}  // namespace Ombrivance::Geometry

namespace YAML {

using Ombrivance::Geometry::ICamCalibrationInterface;
using Ombrivance::Geometry::ProjectionModel;

bool convert<ProjectionModel>::decode(const Node& node, ProjectionModel& rhs) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  const ProjectionModel model = Ombrivance::Geometry::StringToProjectionModel(node.Scalar());
  if (model == ProjectionModel::kUnknown) return false;
  rhs = model;
  return true;
}

bool convert<std::shared_ptr<ICamCalibrationInterface>>::decode(const Node& node,
                                                                std::shared_ptr<ICamCalibrationInterface>& rhs) {
  for (const char* key : {"intrinsics_k_matrix", "instrinsics_distortion_array", "width", "height", "projection_model"}) {
    if (!node[key].IsDefined()) return false;
  }
  const std::vector<float> distortion = node["instrinsics_distortion_array"].as<std::vector<float>>();
  const Eigen::Matrix3f k = node["intrinsics_k_matrix"].as<Eigen::Matrix3f>();
  const unsigned width = node["width"].as<unsigned int>();
  const unsigned height = node["height"].as<unsigned int>();
  const ProjectionModel model = node["projection_model"].as<ProjectionModel>();
  std::shared_ptr<ICamCalibrationInterface> camera = Ombrivance::Geometry::CamCalibrationFactory::CreateCameraCalibration(
      model, k, distortion, static_cast<int>(width), static_cast<int>(height));
  if (!camera) return false;
  rhs = std::move(camera);
  return true;
}

bool convert<Ombrivance::Geometry::VidorCameraCalibration>::decode(const Node& node,
                                                                   Ombrivance::Geometry::VidorCameraCalibration& rhs) {
  const Node left = node["left_cam_calibration"];
  const Node right = node["right_cam_calibration"];
  if (!left.IsDefined() || !right.IsDefined()) return false;
  if (!left["extrinsics_matrix"].IsDefined() || !right["extrinsics_matrix"].IsDefined()) return false;
  auto leftCamera = left.as<std::shared_ptr<ICamCalibrationInterface>>();
  auto rightCamera = right.as<std::shared_ptr<ICamCalibrationInterface>>();
  const Eigen::Matrix4f leftExtrinsics = left["extrinsics_matrix"].as<Eigen::Matrix4f>();
  const Eigen::Matrix4f rightExtrinsics = right["extrinsics_matrix"].as<Eigen::Matrix4f>();
  rhs = Ombrivance::Geometry::VidorCameraCalibration(std::move(leftCamera), std::move(rightCamera),
                                                     Ombrivance::Geometry::Pose(leftExtrinsics),
                                                     Ombrivance::Geometry::Pose(rightExtrinsics));
  return true;
}

}  // namespace YAML
