// The perception manager's settings.
#pragma once

#include <map>
#include <string>

#include "observability/metrics_collector_config.h"
#include "pipeline/cv_pipeline/cv_pipeline_config.h"

namespace Ombrivance::Perception {

// The session document handed to initialize_perception_manager; PerceptionManager::Config names
// this type.
struct PerceptionManagerConfig {
  std::string session_path;
  std::map<ProcessingPipeline::PipelineTypes, ProcessingPipeline::CVPipelineConfig> cv_pipelines;
  Observability::MetricsCollectorConfig metrics_collector;
};

}  // namespace Ombrivance::Perception
