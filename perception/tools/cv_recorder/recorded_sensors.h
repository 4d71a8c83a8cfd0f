// The sensor kinds a recording knows, their configuration names and their names in log lines.
#pragma once

#include <cstdint>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Tools {

enum class RecordedSensors : std::int32_t {
  kUnknown = 0,
  kLeftCamera = 1,
  kRightCamera = 2,
  kLeftRightCamera = 3,
  kHeadpose = 4,
  kHeadsetIMU = 5,
  kHeadsetIMUCalibration = 6,
  kHeadsetMag = 7,
  kKeyboardUncalibratedAcc = 8,
  kKeyboardUncalibratedMag = 9,
  kKeyboardUncalibratedGyro = 10,
};

// The log name ("kHeadpose"); empty outside the known values.
std::string_view RecordedSensorName(RecordedSensors sensor);
// The configuration name ("headpose"); empty for kUnknown and unknown values.
std::string_view RecordedSensorConfigName(RecordedSensors sensor);

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::RecordedSensors> {
  // Any text that is not a configuration name is kUnknown.
  static bool decode(const Node& node, Ombrivance::Tools::RecordedSensors& rhs);
};
}  // namespace YAML
