// The registry of camera pipelines.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "pipeline/cv_pipeline/cv_pipeline_config.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline.h"

namespace Ombrivance::ProcessingPipeline {

// The process-wide registry of camera pipelines by kind.
class CVPipelineProvider {
 public:
  using PipelineTypes = ProcessingPipeline::PipelineTypes;

  static CVPipelineProvider& GetInstance();

  bool Initialize(const std::map<PipelineTypes, CVPipeline::Config>& configs);
  std::shared_ptr<CVPipeline> GetCVPipeline(PipelineTypes type);
  void Clear();

  ~CVPipelineProvider();

 private:
  CVPipelineProvider();
  std::mutex mutex_;
  std::map<PipelineTypes, std::shared_ptr<CVPipeline>> pipelines_;
};

const char* PipelineTypeName(PipelineTypes type);

}  // namespace Ombrivance::ProcessingPipeline
