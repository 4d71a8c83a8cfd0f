// The glasses' IMU calibration and its YAML form.
#pragma once

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "geometry/pose.h"

namespace Ombrivance::Geometry {

// The glasses' IMU calibration. The biases hold the library's axis convention: their third
// component is the negative of the value written in YAML.
struct VidorImuCalibration {
  Pose extrinsics_to_headpose = Pose::Identity();
  Eigen::Vector3f gyro_bias = Eigen::Vector3f::Zero();
  Eigen::Vector3f accel_bias = Eigen::Vector3f::Zero();
};

}  // namespace Ombrivance::Geometry

namespace YAML {

template <>
struct convert<Ombrivance::Geometry::VidorImuCalibration> {
  static Node encode(const Ombrivance::Geometry::VidorImuCalibration& rhs);
  static bool decode(const Node& node, Ombrivance::Geometry::VidorImuCalibration& rhs);
};

}  // namespace YAML
