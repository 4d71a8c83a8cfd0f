// Where the pattern test model sees the screen: a 0.312 x 0.195 m pattern 0.6 m ahead of the
// left camera, turned 10 degrees about y, through a pinhole camera of fx = fy = 500,
// cx = 320, cy = 240 and 640 x 480 pixels.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "geometry/pose.h"
#include "models/screen/screen_model.h"

namespace pattern_test {

inline constexpr float kWidthM = 0.312f;
inline constexpr float kHeightM = 0.195f;

inline Ombrivance::Geometry::Pose ScreenInCamera() {
  const Eigen::Quaternionf q(Eigen::AngleAxisf(10.0f * 3.14159265f / 180.0f, Eigen::Vector3f::UnitY()));
  return Ombrivance::Geometry::Pose(Eigen::Vector3f(0.02f, -0.01f, 0.6f), q);
}

// The 30 pattern keypoints in pixels.
inline std::vector<Eigen::Vector2f> Projections() {
  Ombrivance::Models::PatternScreen screen(kWidthM, kHeightM);
  screen.ComputeKeypoints();
  const auto pose = ScreenInCamera();
  std::vector<Eigen::Vector2f> out;
  for (const Eigen::Vector3f& x : screen.GetKeypoints()) {
    const Eigen::Vector3f c = pose.GetRotation() * x + pose.GetTranslation();
    out.emplace_back(500.0f * c.x() / c.z() + 320.0f, 500.0f * c.y() / c.z() + 240.0f);
  }
  return out;
}

}  // namespace pattern_test
