// What every pose-in-camera estimator does.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/pose.h"

namespace Ombrivance::Geometry {

// Solves an object's pose in one camera from model points (metres, model frame) and the raw,
// distorted pixels they were found at, paired by index.
class IPoseInCameraEstimation {
 public:
  virtual ~IPoseInCameraEstimation() = default;
  // The camera model is kept; `config` is the estimator's own section.
  virtual bool Initialize(std::shared_ptr<ICamCalibrationInterface> calibration, const YAML::Node& config) = 0;
  // The camera-from-model pose, or nothing. `camera_r_object` is the object's expected rotation in
  // the camera (only estimators that need it read it); `inliers` receives the indices of the pairs
  // that support the pose and is left alone when no pose is found.
  virtual std::optional<Pose> EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                           const std::vector<Eigen::Vector2f>& image_points,
                                           const std::optional<Pose>& camera_r_object, std::vector<int>& inliers) = 0;
};

}  // namespace Ombrivance::Geometry
