#include "unity/perception_manager.h"

#include <filesystem>

#include "data_collection/data_collection_service.h"
#include "logger/logger.h"
#include "observability/kpi/kpi_logger.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "unity/perception_manager_serialization.h"
#include "utils/file_utils/native_path.h"
#include "utils/live_objects/live_objects.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Perception {

using DataCollection::DataCollectionService;
using ProcessingPipeline::CVPipelineProvider;

namespace {
const char* ComponentName(PerceptionComponent component) {
  switch (component) {
    case PerceptionComponent::kHRNETModel: return "kHRNETModel";
    case PerceptionComponent::kYOLOModel: return "kYOLOModel";
  }
  return "";
}
}  // namespace

namespace {

// A manager the client never stopped stops with the library: its collector's thread must not
// outlive the library's code.
void EndManager(PerceptionManager& manager) { manager.Stop(); }
using LiveManagers = Utils::LiveObjects<PerceptionManager, &EndManager>;

}  // namespace

PerceptionManager::PerceptionManager() : metricsCollector_(std::make_unique<Observability::MetricsCollector>()) {
  componentVersions_[PerceptionComponent::kHRNETModel] = "";
  componentVersions_[PerceptionComponent::kYOLOModel] = "";
  LiveManagers::Add(this);
}

PerceptionManager::~PerceptionManager() {
  LiveManagers::Remove(this);
  Stop();
  metricsCollector_.reset();
}

bool PerceptionManager::Initialize(const YAML::Node& node) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (running_.load()) {
    OMB_LOG_ERROR("===> Perception already running!");
    return false;
  }
  if (initialized_.load()) {
    OMB_LOG_ERROR("===> Perception already initialized!");
    return false;
  }
  config_ = node.as<Config>();
  if (config_.session_path.empty()) {
    OMB_LOG_ERROR("===> Session path is empty!");
    return false;
  }
  // Joined by plain concatenation, whatever separator the session path uses.
  const std::string session = config_.session_path;
  const std::string kpiFolder = session + "/perception_kpi";
  // The file sink creates the session folder when it is missing.
  Logger::GetInstance().AddFileSink(Utils::NativePathOf(session + "/perception.log"), spdlog::level::debug);
  OMB_LOG_INFO("version: {}", get_version());
  YAML::SaveConfigToFile(node, session + "/perception_config.yaml",
                         {"metrics_file_path", "session_path"});
  std::filesystem::create_directories(Utils::FsPathOf(kpiFolder));
  KpiLogger::GetInstance().SetDirectory(kpiFolder);
  DataCollectionService::GetInstance().Initialize(YAML::Node());
  if (!metricsCollector_->Initialize(config_.metrics_collector)) {
    OMB_LOG_ERROR("===> Could not initialize the metrics collector");
    return false;
  }
  if (!CVPipelineProvider::GetInstance().Initialize(config_.cv_pipelines)) return false;
  initialized_.store(true);
  return true;
}

bool PerceptionManager::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  OMB_LOG_INFO("===> Perception manager is starting");
  if (!metricsCollector_->Start()) {
    OMB_LOG_ERROR("===> Could not start the metrics collector");
    return false;
  }
  if (!DataCollectionService::GetInstance().Start()) {
    OMB_LOG_ERROR("===> Could not start the data collection service");
    return false;
  }
  running_.store(true);
  return true;
}

bool PerceptionManager::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (!running_.load()) return true;
  metricsCollector_->Stop();
  if (auto pipeline = CVPipelineProvider::GetInstance().GetCVPipeline(CVPipelineProvider::PipelineTypes::kDefaultPipeline)) {
    pipeline->Stop();
  }
  DataCollectionService::GetInstance().Shutdown();
  running_.store(false);
  return true;
}

std::string PerceptionManager::GetComponentVersion(PerceptionComponent component) const {
  auto it = componentVersions_.find(component);
  if (it == componentVersions_.end()) {
    OMB_LOG_CRITICAL("No version for component {} was registered!", ComponentName(component));
    return {};
  }
  return it->second;
}

std::string PerceptionManager::GetBuildVersion() const { return get_version(); }

}  // namespace Ombrivance::Perception
