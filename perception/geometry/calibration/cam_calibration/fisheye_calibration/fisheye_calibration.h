// The four-coefficient fisheye camera model.
#pragma once

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"

namespace Ombrivance::Geometry {

// OpenCV's fisheye model, four coefficients (k1 … k4).
class FisheyeCalibration : public ICamCalibrationInterface {
 public:
  FisheyeCalibration(const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion, int width, int height);
  ProjectionResult ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                 bool check_validity) const override;
  void ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose, ProjectionRotation& rotation,
                      std::span<cv::Point2f> pixels, std::span<bool> valid) const override;
  std::vector<cv::Point2f> UndistortPoints(const std::vector<cv::Point2f>& points,
                                           const Eigen::Matrix3f& new_camera_matrix) const override;
};

}  // namespace Ombrivance::Geometry
