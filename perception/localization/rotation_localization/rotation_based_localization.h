// The pose estimator that takes the object's rotation as known and solves its translation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "localization/pose_in_camera_estimation.h"
#include "localization/rotation_localization/ransac/ransac_rotation_pose_estimation.h"

namespace Ombrivance::Geometry {

// A·t = b with rows 3i .. 3i+2 for pair i: the camera ray of the pixel is parallel to the rotated,
// translated model point.
struct TranslationLinearSystem {
  Eigen::Matrix<float, Eigen::Dynamic, 3> A;
  Eigen::VectorXf b;
};

// Builds the system for model points already rotated into the camera (q_i = R · X_i) and the
// normalised image rays (x_i, y_i, 1), paired by index.
TranslationLinearSystem BuildTranslationLinearSystem(const std::vector<Eigen::Vector3f>& rotated_points,
                                                     const std::vector<cv::Point2f>& normalized_points);

// The rotation of the object in the camera is given (`camera_r_object`); only the translation is
// solved, over all pairs or robustly with reprojection RANSAC.
class RotationBasedLocalization : public IPoseInCameraEstimation {
 public:
  enum class OptimizationType : std::int32_t { kLinearRegression = 0, kRansac = 1 };

  bool Initialize(std::shared_ptr<ICamCalibrationInterface> calibration, const YAML::Node& config) override;
  std::optional<Pose> EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                   const std::vector<Eigen::Vector2f>& image_points,
                                   const std::optional<Pose>& camera_r_object, std::vector<int>& inliers) override;

  OptimizationType GetOptimizationType() const { return optimization_type_; }

 private:
  OptimizationType optimization_type_ = OptimizationType::kLinearRegression;
  std::unique_ptr<RANSACRotationPoseEstimation> ransac_;
  std::shared_ptr<ICamCalibrationInterface> calibration_;
};

}  // namespace Ombrivance::Geometry
