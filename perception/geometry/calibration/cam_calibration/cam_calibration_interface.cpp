#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"

#include <cctype>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace Ombrivance::Geometry {

ProjectionModel StringToProjectionModel(const std::string& name) {
  std::string upper;
  upper.reserve(name.size());
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "PINHOLE") return ProjectionModel::kPinhole;
  if (upper == "FISHEYE") return ProjectionModel::kFisheye;
  if (upper == "FISHEYE624") return ProjectionModel::kFisheye624;
  return ProjectionModel::kUnknown;
}

std::string ProjectionModelToString(ProjectionModel model) {
  switch (model) {
    case ProjectionModel::kPinhole: return "PINHOLE";
    case ProjectionModel::kFisheye: return "FISHEYE";
    case ProjectionModel::kFisheye624: return "FISHEYE624";
    default: return "UNKNOWN";
  }
}

std::string ProjectionModelEnumName(ProjectionModel model) {
  switch (model) {
    case ProjectionModel::kPinhole: return "kPinhole";
    case ProjectionModel::kFisheye: return "kFisheye";
    case ProjectionModel::kFisheye624: return "kFisheye624";
    default: return "";
  }
}

ICamCalibrationInterface::ICamCalibrationInterface(const Eigen::Matrix3f& intrinsics, std::vector<float> distortion,
                                                   std::size_t count, int width, int height, ProjectionModel model)
    : intrinsics_(intrinsics),
      distortion_(std::move(distortion)),
      inverseIntrinsics_(intrinsics.inverse()),
      width_(width),
      height_(height),
      cvIntrinsics_(3, 3, CV_32F),
      projectionModel_(model) {
  distortion_.resize(count, 0.0f);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) cvIntrinsics_.at<float>(r, c) = intrinsics_(r, c);
}

std::pair<cv::Mat, cv::Mat> ICamCalibrationInterface::ComputeUndistortionMaps(
    const Eigen::Matrix3f& new_camera_matrix, unsigned width, unsigned height) const {
  const Eigen::Matrix3f minv = new_camera_matrix.inverse();
  std::vector<cv::Point3f> rays;
  rays.reserve(static_cast<std::size_t>(width) * height);
  for (unsigned i = 0; i < height; ++i) {
    for (unsigned j = 0; j < width; ++j) {
      const Eigen::Vector3f ray = minv * Eigen::Vector3f(static_cast<float>(j), static_cast<float>(i), 1.0f);
      rays.emplace_back(ray.x(), ray.y(), ray.z());
    }
  }
  cv::Mat mapX(static_cast<int>(height), static_cast<int>(width), CV_32F);
  cv::Mat mapY(static_cast<int>(height), static_cast<int>(width), CV_32F);
  if (rays.empty()) return {mapX, mapY};
  const ProjectionResult projected = ProjectPoints(rays, Pose::Identity(), false);
  std::size_t n = 0;
  for (unsigned i = 0; i < height; ++i) {
    for (unsigned j = 0; j < width; ++j, ++n) {
      mapX.at<float>(static_cast<int>(i), static_cast<int>(j)) = projected.points[n].x;
      mapY.at<float>(static_cast<int>(i), static_cast<int>(j)) = projected.points[n].y;
    }
  }
  return {mapX, mapY};
}

bool ICamCalibrationInterface::IsEqual(const ICamCalibrationInterface& other) const {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!(intrinsics_(r, c) == other.intrinsics_(r, c))) return false;
  if (distortion_.size() != other.distortion_.size()) return false;
  for (std::size_t i = 0; i < distortion_.size(); ++i)
    if (!(distortion_[i] == other.distortion_[i])) return false;
  return width_ == other.width_ && height_ == other.height_ && projectionModel_ == other.projectionModel_;
}

std::ostream& ICamCalibrationInterface::Print(std::ostream& os) const {
  os << "\nProjection Model:\n" << ProjectionModelEnumName(projectionModel_) << "\nIntrinsics Matrix:\n"
     << intrinsics_ << "\n"
     << "\nDistortion Coefficients: ";
  for (float d : distortion_) os << d << ",";
  os << "\nwidth: " << width_ << "\nheight: " << height_ << "\n";
  return os;
}

float ComputeRmsReprojectionError(const std::vector<cv::Point3f>& object_points,
                                  const std::vector<cv::Point2f>& image_points,
                                  const std::shared_ptr<ICamCalibrationInterface>& camera, const Pose& pose) {
  const ProjectionResult result = camera->ProjectPoints(object_points, pose, false);
  float sum = 0.0f;
  const std::size_t n = result.points.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float dx = image_points.at(i).x - result.points[i].x;
    const float dy = image_points.at(i).y - result.points[i].y;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / static_cast<float>(n));
}

namespace detail {
void PoseToCv(const Pose& pose, cv::Mat& rvec, cv::Mat& tvec) {
  const Eigen::Matrix3f r = pose.GetRotation();
  cv::Mat rm(3, 3, CV_32F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rm.at<float>(i, j) = r(i, j);
  cv::Rodrigues(rm, rvec);
  const Eigen::Vector3f t = pose.GetTranslation();
  tvec = (cv::Mat_<float>(3, 1) << t.x(), t.y(), t.z());
}
}  // namespace detail

}  // namespace Ombrivance::Geometry
