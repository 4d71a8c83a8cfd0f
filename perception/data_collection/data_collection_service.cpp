#include "data_collection/data_collection_service.h"

#include <mutex>

#include "logger/logger.h"
#include "observability/observability_manager.h"
#include "w32/module.h"

namespace Ombrivance::DataCollection {

DataCollectionService& DataCollectionService::GetInstance() {
  // Never destroyed: the client's exit code may still stop the perception manager, which shuts the
  // service down. Its worker ends at the library's own end, once no exit code of the client is left.
  static DataCollectionService& instance = []() -> DataCollectionService& {
    auto* service = new DataCollectionService;
    w32::AtModuleEnd([] {
      Logger::GetInstance().DropClientCallback();
      if (auto& processor = GetInstance().processor_) processor->Stop();
    });
    return *service;
  }();
  return instance;
}

// Its processor unregisters a metric and logs: both services must be there first.
DataCollectionService::DataCollectionService() {
  Logger::GetInstance();
  Observability::ObservabilityManager::GetInstance();
}

DataCollectionService::~DataCollectionService() {
  processor_.reset();
  handlers_.clear();
}

bool DataCollectionService::Initialize(const YAML::Node& config) {
  if (processor_) {
    OMB_LOG_WARN("DataCollectionService already initialized");
    return true;
  }
  std::uint32_t queueSize = 16;
  std::uint32_t waitTimeMs = 0;
  if (config.IsDefined() && config.IsMap()) {
    if (config["queue_size"].IsDefined()) queueSize = config["queue_size"].as<std::uint32_t>();
    if (config["wait_time_ms"].IsDefined()) waitTimeMs = config["wait_time_ms"].as<std::uint32_t>();
  }
  processor_ = std::make_unique<Utils::ThreadedQueueProcessor<CollectionItem>>(queueSize, "DataCollection", waitTimeMs);
  processor_->RegisterCallback([this](const CollectionItem& item) { OnQueuedData(item); });
  return true;
}

bool DataCollectionService::Start() {
  if (!processor_) {
    OMB_LOG_ERROR("DataCollectionService not initialized");
    return false;
  }
  OMB_LOG_INFO("DataCollectionService started");
  return processor_->Start();
}

void DataCollectionService::Shutdown() {
  if (!processor_) return;
  processor_->Stop();
  OMB_LOG_INFO("DataCollectionService shutdown");
}

bool DataCollectionService::RegisterHandler(const std::string& collectionType,
                                            std::unique_ptr<DataHandlerInterface> handler) {
  std::unique_lock<std::shared_mutex> lock(handlersMutex_);
  if (handlers_.count(collectionType) != 0) {
    OMB_LOG_WARN("Handler already registered for collection type: {}", collectionType);
    return false;  // the offered handler is destroyed here
  }
  handlers_.emplace(collectionType, std::move(handler));
  return true;
}

bool DataCollectionService::QueueData(const CollectionItem& item) {
  if (!processor_) {
    OMB_LOG_ERROR("DataCollectionService not initialized");
    return false;
  }
  return processor_->Enqueue(item);
}

void DataCollectionService::ProcessData(const CollectionItem& item) {
  const std::string type = std::visit([](const auto& record) { return record.collection_type; }, item);
  std::shared_lock<std::shared_mutex> lock(handlersMutex_);
  auto it = handlers_.find(type);
  if (it == handlers_.end() || !it->second) {
    OMB_LOG_WARN("No handler registered for collection type: {}", type);
    return;
  }
  it->second->ProcessData(item);
}

}  // namespace Ombrivance::DataCollection
