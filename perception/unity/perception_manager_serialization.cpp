#include "unity/perception_manager_serialization.h"

#include "pipeline/cv_pipeline/impl/serialization.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {

using Ombrivance::ProcessingPipeline::CVPipelineConfig;
using Ombrivance::ProcessingPipeline::PipelineTypes;

bool convert<Ombrivance::Perception::PerceptionManagerConfig>::decode(
    const Node& node, Ombrivance::Perception::PerceptionManagerConfig& rhs) {
  Ombrivance::Perception::PerceptionManagerConfig config;
  DecodeValue(config.session_path, node, "session_path");  // an empty path is refused later
  config.cv_pipelines = node["cv_pipelines"].as<std::map<PipelineTypes, CVPipelineConfig>>();
  config.metrics_collector = node["metrics_collector"].as<Ombrivance::Observability::MetricsCollectorConfig>();
  rhs = std::move(config);
  return true;
}

}  // namespace YAML
