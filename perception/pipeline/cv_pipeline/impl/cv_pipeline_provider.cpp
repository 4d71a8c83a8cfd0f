#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"

#include "logger/logger.h"
#include "observability/observability_manager.h"
#include "sensors/sensor_hub.h"
#include "w32/module.h"

namespace Ombrivance::ProcessingPipeline {

const char* PipelineTypeName(PipelineTypes type) {
  switch (type) {
    case PipelineTypes::kDefaultPipeline: return "kDefaultPipeline";
  }
  return "";
}

CVPipelineProvider& CVPipelineProvider::GetInstance() {
  // Never destroyed: the client's exit code may still stop the trackers on its pipelines and the
  // manager that stops them. The pipelines go at the library's own end, after every exit handler.
  static CVPipelineProvider& instance = []() -> CVPipelineProvider& {
    auto* provider = new CVPipelineProvider;
    w32::AtModuleEnd([] {
      Logger::GetInstance().DropClientCallback();
      GetInstance().Clear();
    });
    return *provider;
  }();
  return instance;
}

// The pipelines it destroys still use the logger, the metric registry and the hub, so those are
// there first.
CVPipelineProvider::CVPipelineProvider() {
  Logger::GetInstance();
  Observability::ObservabilityManager::GetInstance();
  Sensors::SensorHub::GetInstance();
}

CVPipelineProvider::~CVPipelineProvider() { Clear(); }

bool CVPipelineProvider::Initialize(const std::map<PipelineTypes, CVPipeline::Config>& configs) {
  Clear();
  for (const auto& [type, config] : configs) {
    auto pipeline = std::make_shared<CVPipeline>();
    if (!pipeline->Initialize(config)) {
      OMB_LOG_CRITICAL("==> Could not initialize the {} cv pipeline! exiting", PipelineTypeName(type));
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pipelines_[type] = std::move(pipeline);
  }
  return true;
}

std::shared_ptr<CVPipeline> CVPipelineProvider::GetCVPipeline(PipelineTypes type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipelines_.find(type);
  return it == pipelines_.end() ? nullptr : it->second;
}

void CVPipelineProvider::Clear() {
  std::map<PipelineTypes, std::shared_ptr<CVPipeline>> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(pipelines_);
  }
  old.clear();  // outside the lock: a pipeline's destructor stops and joins its worker
}

}  // namespace Ombrivance::ProcessingPipeline
