// The camera pipeline's kinds and settings.
#pragma once

#include <cstdint>
#include <string>

#include "sensors/sensor_sync_config.h"

namespace Ombrivance::ProcessingPipeline {

// Kinds of camera pipeline; CVPipelineProvider::PipelineTypes names this type.
enum class PipelineTypes : std::int32_t { kDefaultPipeline = 0 };

// One camera pipeline's settings; CVPipeline::Config names this type.
struct CVPipelineConfig {
  bool skip_frame_heuristic = true;
  std::string cv_pipeline_id;
  std::uint32_t processing_queue_size = 1;
  Sensors::SensorSyncConfig sync_config;
};

}  // namespace Ombrivance::ProcessingPipeline
