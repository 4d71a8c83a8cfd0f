#include "tools/cv_recorder/recorded_sensors.h"

#include <array>
#include <string>

namespace Ombrivance::Tools {

namespace {
struct Names {
  std::string_view log;
  std::string_view config;
};
constexpr std::array<Names, 11> kNames{{
    {"kUnknown", ""},
    {"kLeftCamera", "left_camera"},
    {"kRightCamera", "right_camera"},
    {"kLeftRightCamera", "left_right_camera"},
    {"kHeadpose", "headpose"},
    {"kHeadsetIMU", "headset_imu"},
    {"kHeadsetIMUCalibration", "headset_imu_calibration"},
    {"kHeadsetMag", "headset_mag"},
    {"kKeyboardUncalibratedAcc", "keyboard_uncalibrated_acc"},
    {"kKeyboardUncalibratedMag", "keyboard_uncalibrated_mag"},
    {"kKeyboardUncalibratedGyro", "keyboard_uncalibrated_gyro"},
}};
}  // namespace

std::string_view RecordedSensorName(RecordedSensors sensor) {
  const auto i = static_cast<std::int32_t>(sensor);
  return i >= 0 && i < static_cast<std::int32_t>(kNames.size()) ? kNames[static_cast<std::size_t>(i)].log
                                                                 : std::string_view();
}

std::string_view RecordedSensorConfigName(RecordedSensors sensor) {
  const auto i = static_cast<std::int32_t>(sensor);
  return i >= 0 && i < static_cast<std::int32_t>(kNames.size()) ? kNames[static_cast<std::size_t>(i)].config
                                                                 : std::string_view();
}

}  // namespace Ombrivance::Tools

namespace YAML {
bool convert<Ombrivance::Tools::RecordedSensors>::decode(const Node& node, Ombrivance::Tools::RecordedSensors& rhs) {
  using Ombrivance::Tools::RecordedSensors;
  const std::string text = node.as<std::string>();
  rhs = RecordedSensors::kUnknown;
  for (std::int32_t i = 1; i <= 10; ++i) {
    const auto value = static_cast<RecordedSensors>(i);
    if (text == Ombrivance::Tools::RecordedSensorConfigName(value)) {
      rhs = value;
      break;
    }
  }
  return true;
}
}  // namespace YAML
