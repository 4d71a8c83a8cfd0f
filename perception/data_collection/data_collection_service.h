// The collector of evidence records and their handlers.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "data_collection/collection_data.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"

namespace Ombrivance::DataCollection {

// The process-wide collector of evidence records: one worker hands each record, in queue
// order, to the handler registered for its collection type.
class DataCollectionService {
 public:
  static DataCollectionService& GetInstance();

  bool Initialize(const YAML::Node& config);
  bool Start();
  void Shutdown();
  bool RegisterHandler(const std::string& collectionType, std::unique_ptr<DataHandlerInterface> handler);
  bool QueueData(const CollectionItem& item);
  void ProcessData(const CollectionItem& item);

  ~DataCollectionService();

 private:
  DataCollectionService();
  void OnQueuedData(const CollectionItem& item) { ProcessData(item); }

  std::unique_ptr<Utils::ThreadedQueueProcessor<CollectionItem>> processor_;
  // Handlers may be registered while the worker dispatches.
  std::shared_mutex handlersMutex_;
  std::unordered_map<std::string, std::unique_ptr<DataHandlerInterface>> handlers_;
};

}  // namespace Ombrivance::DataCollection
