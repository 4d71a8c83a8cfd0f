// The score of a localized pose.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/pose.h"

namespace Ombrivance::Geometry {

// Grades a pose between 0 and 1 by its reprojection error against the object's size in the image.
class LocalizationScoreCalculator {
 public:
  // `config` is the "score_calculation" section.
  bool Initialize(std::uint32_t keypoint_count, const std::array<Eigen::Vector3f, 4>& object_corners,
                  const YAML::Node& config);
  // The object no farther from the camera than the configured distance (inclusive).
  bool IsWithinDistance(const Pose& pose) const;
  float CalculateScore(const std::vector<int>& inliers, const std::vector<Eigen::Vector3f>& object_points,
                       const std::vector<Eigen::Vector2f>& image_points, const Pose& pose,
                       const std::shared_ptr<ICamCalibrationInterface>& camera) const;

  std::array<Eigen::Vector3f, 4> corners{Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(),
                                         Eigen::Vector3f::Zero()};
  float min_object_size_pixels_sq = 0.0f;
  float max_localization_distance_sq = 0.0f;
  float score_control_const_sq = 0.0f;
  std::uint32_t keypoint_count = 0;
};

}  // namespace Ombrivance::Geometry
