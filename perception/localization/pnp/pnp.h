// The perspective-n-point pose estimator.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "localization/pose_in_camera_estimation.h"

namespace Ombrivance::Geometry {

// Full pose from OpenCV's perspective-n-point solvers, optionally with RANSAC.
class PnP : public IPoseInCameraEstimation {
 public:
  PnP();
  bool Initialize(std::shared_ptr<ICamCalibrationInterface> calibration, const YAML::Node& config) override;
  std::optional<Pose> EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                   const std::vector<Eigen::Vector2f>& image_points,
                                   const std::optional<Pose>& camera_r_object, std::vector<int>& inliers) override;

  std::shared_ptr<ICamCalibrationInterface> calibration;
  bool use_extrinsic_guess = false;
  std::int32_t iterations_count = 100;
  float reprojection_error = 8.0f;  // pixels
  double confidence = 0.99;
  std::int32_t flags = 0;  // OpenCV's solver method
  bool use_object_center = false;
  bool use_ransac = true;
  // The model points are solved for in the object-centre frame and the pose is carried back.
  Eigen::Matrix4f surface_p_object_center = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f object_center_p_surface = Eigen::Matrix4f::Identity();
  cv::Mat camera_matrix;
};

}  // namespace Ombrivance::Geometry
