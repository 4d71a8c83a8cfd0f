// The keyboard's IMU calibration file.
#pragma once

#include <string>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

namespace Ombrivance::Geometry {

// Correction of one three-axis sensor: K · (raw − b).
class LinearModel {
 public:
  Eigen::Matrix3f K = Eigen::Matrix3f::Identity();
  Eigen::Vector3f b = Eigen::Vector3f::Zero();

  Eigen::Vector3f Apply(const Eigen::Vector3f& raw) const { return K * (raw - b); }
};

class KeyboardCalibration {
 public:
  LinearModel gyro;
  LinearModel accel;
  LinearModel mag;
};

// Neither loader throws: a failure logs one warning and gives the default calibration.
KeyboardCalibration LoadKeyboardCalibration(const std::string& path);
// `node` holds the calibration as YAML text.
KeyboardCalibration LoadKeyboardCalibrationFromNode(const YAML::Node& node);

}  // namespace Ombrivance::Geometry

namespace YAML {
template <>
struct convert<Ombrivance::Geometry::LinearModel> {
  static bool decode(const Node& node, Ombrivance::Geometry::LinearModel& rhs);
};
template <>
struct convert<Ombrivance::Geometry::KeyboardCalibration> {
  static bool decode(const Node& node, Ombrivance::Geometry::KeyboardCalibration& rhs);
};
}  // namespace YAML
