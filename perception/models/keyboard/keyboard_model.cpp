#include "models/keyboard/keyboard_model.h"

#include <cctype>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::KeyboardTracking {

std::string_view KeyboardModelTypeName(KeyboardModelType type) {
  switch (type) {
    case KeyboardModelType::Autodetect:
      return "Autodetect";
    case KeyboardModelType::EVT:
      return "EVT";
    case KeyboardModelType::DVT:
      return "DVT";
    case KeyboardModelType::V1_EVT:
      return "V1_EVT";
  }
  return "";
}

KeyboardModelType KeyboardModelTypeFromSerialNumber(const std::string& serialNumber) {
  return serialNumber.compare(0, 3, "ZTR") == 0 ? KeyboardModelType::EVT : KeyboardModelType::DVT;
}

YAML::Node GetKeyboardModelConfig(KeyboardModelType type) {
  const std::string fileName = std::string(KeyboardModelTypeName(type)) + ".yaml";
  const std::string* text = FindKeyboardModelFile(fileName);
  if (text == nullptr) {
    OMB_LOG_CRITICAL("Could not load configuration for keyboard model");
    return YAML::Node();
  }
  return YAML::Load(*text);
}

KeyboardModel KeyboardModel::GetKeyboardModelFromConfig(const YAML::Node& config) {
  KeyboardModelType type = KeyboardModelType::Autodetect;
  const YAML::Node typeNode = config["type"];
  if (typeNode.IsDefined()) type = typeNode.as<KeyboardModelType>();
  if (type == KeyboardModelType::Autodetect) {
    const YAML::Node serial = config["serial_number"];
    if (!serial.IsDefined()) {
      OMB_LOG_CRITICAL("Keyboard model type autodetection requested but a serial number was not provided.");
      return KeyboardModel();
    }
    type = KeyboardModelTypeFromSerialNumber(serial.as<std::string>());
  }
  OMB_LOG_INFO("Using keyboard model type: {}", KeyboardModelTypeName(type));
  KeyboardModel model = GetKeyboardModelConfig(type).as<KeyboardModel>();
  const YAML::Node quirks = config["quirks"];
  if (quirks.IsDefined() && quirks["keyboard_p_imu"].IsDefined()) {
    OMB_LOG_INFO("Applying quirk: keyboard_p_imu: {}", YAML::Dump(config));
    model.keyboard_p_imu = quirks["keyboard_p_imu"].as<Eigen::Matrix4f>();
  }
  return model;
}

std::vector<Eigen::Vector3f> KeyboardModel::GetKeypointsInKeyboardFrame() const {
  std::vector<Eigen::Vector3f> out;
  out.reserve(keypoints_surface_m.size());
  const Eigen::Matrix3f r = keyboard_p_surface.topLeftCorner<3, 3>();
  const Eigen::Vector3f t = keyboard_p_surface.topRightCorner<3, 1>();
  for (const Eigen::Vector3f& p : keypoints_surface_m) out.push_back(r * p + t);
  return out;
}

}  // namespace Ombrivance::KeyboardTracking

namespace YAML {

bool convert<Ombrivance::KeyboardTracking::KeyboardModelType>::decode(
    const Node& node, Ombrivance::KeyboardTracking::KeyboardModelType& rhs) {
  using Ombrivance::KeyboardTracking::KeyboardModelType;
  const std::string text = node.as<std::string>();
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(text);
  for (KeyboardModelType t : {KeyboardModelType::Autodetect, KeyboardModelType::EVT, KeyboardModelType::DVT,
                              KeyboardModelType::V1_EVT}) {
    if (lower(std::string(Ombrivance::KeyboardTracking::KeyboardModelTypeName(t))) == wanted) {
      rhs = t;
      return true;
    }
  }
  return false;
}

bool convert<Ombrivance::KeyboardTracking::KeyboardModel>::decode(const Node& node,
                                                                  Ombrivance::KeyboardTracking::KeyboardModel& rhs) {
  Ombrivance::KeyboardTracking::KeyboardModel m;
  if (!DecodeValue(m.name, node, "name")) return false;
  if (!DecodeValue(m.corners_3d_m, node, "corners_3d_m")) return false;
  if (!DecodeValue(m.width_m, node, "width_m")) return false;
  if (!DecodeValue(m.height_m, node, "height_m")) return false;
  if (!DecodeValue(m.keypoints_surface_m, node, "keypoints_surface_m")) return false;
  if (!DecodeValue(m.keyboard_p_surface, node, "keyboard_p_surface")) return false;
  if (!DecodeValue(m.keyboard_p_imu, node, "keyboard_p_imu")) return false;
  m.corners.assign(m.corners_3d_m.begin(), m.corners_3d_m.end());
  rhs = std::move(m);
  return true;
}

}  // namespace YAML
