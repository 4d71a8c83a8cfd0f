// A pinhole pair (fx = fy = 500, cx = 320, cy = 240, 640 x 480, no distortion, both cameras at the
// head's origin) and exact projections of model points at a chosen pose, so that every expected
// pose is known exactly.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "geometry/calibration/cam_calibration/pinhole_calibration.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/pose.h"

namespace localization_test {

inline std::shared_ptr<Ombrivance::Geometry::PinholeCalibration> Pinhole() {
  Eigen::Matrix3f k;
  k << 500.0f, 0.0f, 320.0f, 0.0f, 500.0f, 240.0f, 0.0f, 0.0f, 1.0f;
  return std::make_shared<Ombrivance::Geometry::PinholeCalibration>(k, std::vector<float>(5, 0.0f), 640, 480);
}

inline std::shared_ptr<Ombrivance::Geometry::VidorCameraCalibration> Stereo() {
  using Ombrivance::Geometry::Pose;
  return std::make_shared<Ombrivance::Geometry::VidorCameraCalibration>(Pinhole(), Pinhole(), Pose::Identity(),
                                                                         Pose::Identity());
}

// The ideal pinhole pixels of `points` carried into the camera by `pose`.
inline std::vector<Eigen::Vector2f> Project(const std::vector<Eigen::Vector3f>& points,
                                            const Ombrivance::Geometry::Pose& pose) {
  std::vector<Eigen::Vector2f> out;
  out.reserve(points.size());
  for (const Eigen::Vector3f& x : points) {
    const Eigen::Vector3f c = pose.GetRotation() * x + pose.GetTranslation();
    out.emplace_back(500.0f * c.x() / c.z() + 320.0f, 500.0f * c.y() / c.z() + 240.0f);
  }
  return out;
}

// A non-planar spread of n points within about 10 cm of the origin.
inline std::vector<Eigen::Vector3f> Cloud(std::size_t n) {
  std::vector<Eigen::Vector3f> out;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = 0.7f * static_cast<float>(i);
    out.emplace_back(0.1f * std::cos(a), 0.08f * std::sin(1.3f * a), 0.03f * std::sin(0.5f * a + 1.0f));
  }
  return out;
}

inline Ombrivance::Geometry::Pose TiltedPose(const Eigen::Vector3f& translation) {
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.2f, Eigen::Vector3f(0.3f, 1.0f, 0.2f).normalized()));
  return Ombrivance::Geometry::Pose(translation, q);
}

}  // namespace localization_test
