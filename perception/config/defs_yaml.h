// YAML forms of the shared names.
#pragma once

#include <yaml-cpp/yaml.h>

#include "config/defs.h"

namespace YAML {

template <>
struct convert<Ombrivance::Defs::DOFMode> {
  static bool decode(const Node& node, Ombrivance::Defs::DOFMode& rhs) {
    if (!node.IsScalar()) return false;
    const std::string& text = node.Scalar();
    if (text == "0DOF") rhs = Ombrivance::Defs::DOFMode::k0DOF;
    else if (text == "3DOF") rhs = Ombrivance::Defs::DOFMode::k3DOF;
    else if (text == "6DOF") rhs = Ombrivance::Defs::DOFMode::k6DOF;
    else return false;
    return true;
  }
};

}  // namespace YAML
