#include "localization/rotation_localization/rotation_based_localization.h"

#include <string>

#include <Eigen/QR>

#include "localization/rotation_localization/ransac/reprojection_ransac/reprojection_ransac.h"
#include "logger/logger.h"

namespace Ombrivance::Geometry {

TranslationLinearSystem BuildTranslationLinearSystem(const std::vector<Eigen::Vector3f>& rotated_points,
                                                     const std::vector<cv::Point2f>& normalized_points) {
  const auto n = static_cast<Eigen::Index>(normalized_points.size());
  TranslationLinearSystem system;
  system.A.setZero(3 * n, 3);
  system.b.setZero(3 * n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector3f u(normalized_points[static_cast<std::size_t>(i)].x,
                            normalized_points[static_cast<std::size_t>(i)].y, 1.0f);
    const Eigen::Vector3f& q = rotated_points[static_cast<std::size_t>(i)];
    system.A.block<3, 3>(3 * i, 0) << 0.0f, -u.z(), u.y(), u.z(), 0.0f, -u.x(), -u.y(), u.x(), 0.0f;
    system.b(3 * i) = -(u.y() * q.z() - u.z() * q.y());
    system.b(3 * i + 1) = -(u.z() * q.x() - u.x() * q.z());
    system.b(3 * i + 2) = -(u.x() * q.y() - u.y() * q.x());
  }
  return system;
}

bool RotationBasedLocalization::Initialize(std::shared_ptr<ICamCalibrationInterface> calibration,
                                           const YAML::Node& config) {
  OMB_LOG_INFO("Initializing Rotation Based Localization");
  calibration_ = std::move(calibration);
  if (!config["optimization_type"].IsDefined()) {
    OMB_LOG_CRITICAL("Didn't supply optimization type!");
    return false;
  }
  const std::string type = config["optimization_type"].as<std::string>();
  if (type == "linear_regression") {
    optimization_type_ = OptimizationType::kLinearRegression;
    return true;
  }
  if (type == "ransac") {
    optimization_type_ = OptimizationType::kRansac;
    ransac_ = std::make_unique<ReprojectionRANSAC>(calibration_);
    ransac_->Initialize(config["ransac_params"]);
    return true;
  }
  OMB_LOG_CRITICAL("Unknown optimization type: {}", type);
  return false;
}

std::optional<Pose> RotationBasedLocalization::EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                                            const std::vector<Eigen::Vector2f>& image_points,
                                                            const std::optional<Pose>& camera_r_object,
                                                            std::vector<int>& inliers) {
  if (!camera_r_object.has_value()) {
    OMB_LOG_CRITICAL("camera_r_object is not set");
    return std::nullopt;
  }
  // Pairs are matched by index; a list without a partner for every point has no pose.
  if (object_points.size() != image_points.size()) return std::nullopt;

  const Eigen::Matrix3f r = camera_r_object->GetRotation();
  std::vector<Eigen::Vector3f> rotated;
  rotated.reserve(object_points.size());
  for (const Eigen::Vector3f& x : object_points) rotated.push_back(r * x);
  std::vector<cv::Point2f> raw;
  raw.reserve(image_points.size());
  for (const Eigen::Vector2f& p : image_points) raw.emplace_back(p.x(), p.y());
  const std::vector<cv::Point2f> normalized = calibration_->UndistortPoints(raw, Eigen::Matrix3f::Identity());
  const TranslationLinearSystem system = BuildTranslationLinearSystem(rotated, normalized);

  const Eigen::Quaternionf q = camera_r_object->GetQuaternion();
  Eigen::Vector3f t;
  if (optimization_type_ == OptimizationType::kLinearRegression) {
    const Eigen::MatrixXf a = system.A;
    t = Eigen::ColPivHouseholderQR<Eigen::MatrixXf>(a).solve(system.b);
    inliers.resize(static_cast<std::size_t>(system.b.size() / 3));
    for (std::size_t i = 0; i < inliers.size(); ++i) inliers[i] = static_cast<int>(i);
  } else {
    RANSACRotationPoseEstimation::Input input{&system.A, &system.b, &image_points, &object_points, &q};
    std::optional<RANSACRotationPoseEstimation::Result> result = ransac_->Estimate(input);
    if (!result.has_value()) return std::nullopt;
    inliers = std::move(result->inliers);
    t = result->translation;
  }
  return Pose(t, q);
}

}  // namespace Ombrivance::Geometry
