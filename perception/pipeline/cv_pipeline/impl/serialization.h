// YAML decoders of the pipeline's and the sensor sync's settings; the metrics collector's settings
// bring their own.
#pragma once

#include <map>

#include <yaml-cpp/yaml.h>

#include "observability/metrics_collector_config.h"
#include "pipeline/cv_pipeline/cv_pipeline_config.h"
#include "sensors/sensor_sync_config.h"

namespace YAML {

template <>
struct convert<Ombrivance::Sensors::SensorSyncConfig> {
  static bool decode(const Node& node, Ombrivance::Sensors::SensorSyncConfig& rhs);
};

template <>
struct convert<Ombrivance::ProcessingPipeline::PipelineTypes> {
  static bool decode(const Node& node, Ombrivance::ProcessingPipeline::PipelineTypes& rhs);
};

template <>
struct convert<Ombrivance::ProcessingPipeline::CVPipelineConfig> {
  static bool decode(const Node& node, Ombrivance::ProcessingPipeline::CVPipelineConfig& rhs);
};

template <>
struct convert<std::map<Ombrivance::ProcessingPipeline::PipelineTypes, Ombrivance::ProcessingPipeline::CVPipelineConfig>> {
  static bool decode(
      const Node& node,
      std::map<Ombrivance::ProcessingPipeline::PipelineTypes, Ombrivance::ProcessingPipeline::CVPipelineConfig>& rhs);
};

}  // namespace YAML
