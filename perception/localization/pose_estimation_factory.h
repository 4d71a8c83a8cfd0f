// Makes a pose-in-camera estimator by its type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "localization/pose_in_camera_estimation.h"

namespace Ombrivance::Geometry {

enum class PoseEstimationType : std::int32_t { kPnP = 0, kRotationBased = 1, kUnknown = 2 };

// Exactly "pnp" or "rotation_based_pose_estimation"; anything else is unknown.
PoseEstimationType PoseEstimationTypeFromString(const std::string& text);

class PoseEstimationFactory {
 public:
  // A fresh estimator with its built-in settings, or null for an unknown type.
  static std::unique_ptr<IPoseInCameraEstimation> Instantiate(PoseEstimationType type);
  static std::unique_ptr<IPoseInCameraEstimation> Instantiate(const std::string& type);
};

}  // namespace Ombrivance::Geometry
