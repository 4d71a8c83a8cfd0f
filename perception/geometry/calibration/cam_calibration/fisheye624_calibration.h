// The 6-2-4 fisheye camera model.
#pragma once

#include <array>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"

namespace Ombrivance::Geometry {

// Fisheye with 6 radial, 2 tangential and 4 thin-prism coefficients, projected in closed form.
class Fisheye624Calibration : public ICamCalibrationInterface {
 public:
  Fisheye624Calibration(const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion, int width,
                        int height);
  ProjectionResult ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                 bool check_validity) const override;
  void ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose, ProjectionRotation& rotation,
                      std::span<cv::Point2f> pixels, std::span<bool> valid) const override;
  std::vector<cv::Point2f> UndistortPoints(const std::vector<cv::Point2f>& points,
                                           const Eigen::Matrix3f& new_camera_matrix) const override;

  // Camera-frame point to pixel, and pixel to the normalised ray (x, y, 1).
  cv::Point2f ProjectPoint(const Eigen::Vector3f& camera_point) const;
  Eigen::Vector3f UnprojectPixel(float px, float py) const;

 private:
  // fx, fy, cx, cy, k0 … k5, p0, p1, s0 … s3
  std::array<float, 16> params_;
};

}  // namespace Ombrivance::Geometry
