// The keyboard models: their types and built-in model files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "models/object_model.h"

namespace Ombrivance::KeyboardTracking {

enum class KeyboardModelType : std::uint8_t { Autodetect = 0, EVT = 1, DVT = 2, V1_EVT = 3 };

// Empty for a value without a name.
std::string_view KeyboardModelTypeName(KeyboardModelType type);
KeyboardModelType KeyboardModelTypeFromSerialNumber(const std::string& serialNumber);
// The built-in model file of the type, parsed; a null node when there is none.
YAML::Node GetKeyboardModelConfig(KeyboardModelType type);
// The built-in model file texts by exact file name.
const std::string* FindKeyboardModelFile(const std::string& fileName);

struct KeyboardModel : public Models::ObjectModel {
  KeyboardModelType name = KeyboardModelType::Autodetect;
  std::array<Eigen::Vector3f, 4> corners_3d_m{Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(),
                                              Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero()};
  float width_m = 0;
  float height_m = 0;
  std::vector<Eigen::Vector3f> keypoints_surface_m;
  Eigen::Matrix4f keyboard_p_surface = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f keyboard_p_imu = Eigen::Matrix4f::Identity();
  std::vector<Eigen::Vector3f> corners;

  const std::vector<Eigen::Vector3f>& GetCorners() const override { return corners; }
  const std::vector<Eigen::Vector3f>& GetKeypoints() const override { return keypoints_surface_m; }

  // `config` is the keyboard-model section: `type`, `serial_number`, `quirks`.
  static KeyboardModel GetKeyboardModelFromConfig(const YAML::Node& config);
  std::vector<Eigen::Vector3f> GetKeypointsInKeyboardFrame() const;
};

}  // namespace Ombrivance::KeyboardTracking

namespace YAML {
template <>
struct convert<Ombrivance::KeyboardTracking::KeyboardModelType> {
  static bool decode(const Node& node, Ombrivance::KeyboardTracking::KeyboardModelType& rhs);
};
template <>
struct convert<Ombrivance::KeyboardTracking::KeyboardModel> {
  static bool decode(const Node& node, Ombrivance::KeyboardTracking::KeyboardModel& rhs);
};
}  // namespace YAML
