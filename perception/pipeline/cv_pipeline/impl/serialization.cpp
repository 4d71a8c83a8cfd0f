#include "pipeline/cv_pipeline/impl/serialization.h"

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {

using Ombrivance::ProcessingPipeline::CVPipelineConfig;
using Ombrivance::ProcessingPipeline::PipelineTypes;

bool convert<Ombrivance::Sensors::SensorSyncConfig>::decode(const Node& node,
                                                            Ombrivance::Sensors::SensorSyncConfig& rhs) {
  if (!DecodeValue(rhs.max_queue_size, node, "max_queue_size")) return false;
  return DecodeValue(rhs.max_time_diff_ns, node, "max_time_diff_ns");
}

bool convert<PipelineTypes>::decode(const Node& node, PipelineTypes& rhs) {
  if (!node.IsScalar() || node.Scalar() != "default_pipeline") return false;
  rhs = PipelineTypes::kDefaultPipeline;
  return true;
}

bool convert<CVPipelineConfig>::decode(const Node& node, CVPipelineConfig& rhs) {
  try {
    const auto sync = node["sync_config"].as<Ombrivance::Sensors::SensorSyncConfig>();
    rhs.sync_config = sync;
  } catch (const YAML::Exception& e) {
    OMB_LOG_WARN("Could not decode sync config: {}, using default", e.what());
  }
  const Node queueSize = node["processing_queue_size"];
  rhs.processing_queue_size = queueSize.IsDefined() ? queueSize.as<std::uint32_t>() : 1u;
  if (!DecodeValue(rhs.skip_frame_heuristic, node, "skip_frame_heuristic")) return false;
  return DecodeValue(rhs.cv_pipeline_id, node, "cv_pipeline_id");
}

bool convert<std::map<PipelineTypes, CVPipelineConfig>>::decode(const Node& node,
                                                                std::map<PipelineTypes, CVPipelineConfig>& rhs) {
  if (!node.IsMap()) return false;
  rhs.clear();
  for (const auto& entry : node) {
    const auto config = entry.second.as<CVPipelineConfig>();
    const auto kind = entry.first.as<PipelineTypes>();
    rhs[kind] = config;  // a repeated key: the later entry wins
  }
  return true;
}

}  // namespace YAML
