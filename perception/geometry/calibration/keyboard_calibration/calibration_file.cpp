#include "geometry/calibration/keyboard_calibration/calibration_file.h"

#include <exception>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_eigen.h"

namespace Ombrivance::Geometry {

KeyboardCalibration LoadKeyboardCalibration(const std::string& path) {
  try {
    return YAML::LoadFile(Utils::NativePathOf(path)).as<KeyboardCalibration>();
  } catch (const std::exception& e) {
    OMB_LOG_WARN("Failed to load keyboard calibration from file: {}", e.what());
  }
  return KeyboardCalibration();
}

KeyboardCalibration LoadKeyboardCalibrationFromNode(const YAML::Node& node) {
  try {
    return YAML::Load(node.as<std::string>()).as<KeyboardCalibration>();
  } catch (const std::exception& e) {
    OMB_LOG_WARN("Failed to load keyboard calibration from node: {}", e.what());
  }
  return KeyboardCalibration();
}

}  // namespace Ombrivance::Geometry

namespace YAML {

bool convert<Ombrivance::Geometry::LinearModel>::decode(const Node& node, Ombrivance::Geometry::LinearModel& rhs) {
  if (!node["K"].IsDefined() || !node["b"].IsDefined()) return false;
  rhs.b = node["b"].as<Eigen::Vector3f>();
  rhs.K = node["K"].as<Eigen::Matrix3f>();
  return true;
}

bool convert<Ombrivance::Geometry::KeyboardCalibration>::decode(const Node& node,
                                                                Ombrivance::Geometry::KeyboardCalibration& rhs) {
  if (!node.IsDefined() || node.IsNull()) return false;
  Ombrivance::Geometry::KeyboardCalibration c;
  if (node["gyro"].IsDefined()) c.gyro = node["gyro"].as<Ombrivance::Geometry::LinearModel>();
  if (node["accel"].IsDefined()) c.accel = node["accel"].as<Ombrivance::Geometry::LinearModel>();
  if (node["mag"].IsDefined()) c.mag = node["mag"].as<Ombrivance::Geometry::LinearModel>();
  rhs = c;
  return true;
}

}  // namespace YAML
