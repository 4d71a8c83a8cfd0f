// YAML forms of the sensor types and locations.
#pragma once

#include <yaml-cpp/yaml.h>

#include "sensors/sensor_types.h"

namespace YAML {

template <>
struct convert<Ombrivance::Sensors::SensorLocation> {
  static bool decode(const Node& node, Ombrivance::Sensors::SensorLocation& rhs) {
    using Ombrivance::Sensors::SensorLocation;
    if (!node.IsScalar()) return false;
    const std::string& text = node.Scalar();
    if (text == "default") rhs = SensorLocation::kDefault;
    else if (text == "left") rhs = SensorLocation::kLeft;
    else if (text == "right") rhs = SensorLocation::kRight;
    else if (text == "center") rhs = SensorLocation::kCenter;
    else return false;
    return true;
  }
};

}  // namespace YAML
