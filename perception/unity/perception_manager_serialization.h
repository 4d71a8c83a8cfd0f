// The session document's decoder: the pipelines and the metrics collector, read by the decoders
// of the pipeline's serialization.
#pragma once

#include <yaml-cpp/yaml.h>

#include "unity/perception_manager_config.h"

namespace YAML {

template <>
struct convert<Ombrivance::Perception::PerceptionManagerConfig> {
  static bool decode(const Node& node, Ombrivance::Perception::PerceptionManagerConfig& rhs);
};

}  // namespace YAML
