// The perception manager behind the client's manager handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "observability/metrics/metrics_collector/metrics_collector.h"
#include "unity/perception_manager_config.h"

namespace Ombrivance::Perception {

enum class PerceptionComponent : std::int32_t { kHRNETModel = 0, kYOLOModel = 1 };

// The object behind the client's perception-manager handle: opens the session folder and
// brings up the process-wide services every algorithm relies on.
class PerceptionManager {
 public:
  using Config = PerceptionManagerConfig;

  PerceptionManager();
  ~PerceptionManager();
  PerceptionManager(const PerceptionManager&) = delete;
  PerceptionManager& operator=(const PerceptionManager&) = delete;

  bool Initialize(const YAML::Node& node);
  bool Start();
  bool Stop();

  std::string GetComponentVersion(PerceptionComponent component) const;
  std::string GetBuildVersion() const;

  bool IsRunning() const { return running_.load(); }
  bool IsInitialized() const { return initialized_.load(); }

 private:
  // Serialises Initialize, Start and Stop, so that callers on several threads leave the manager
  // in one defined state.
  mutable std::mutex lifecycleMutex_;
  std::unique_ptr<Observability::MetricsCollector> metricsCollector_;
  std::unordered_map<PerceptionComponent, std::string> componentVersions_;
  std::atomic<bool> running_{false};
  std::atomic<bool> initialized_{false};
  Config config_;
};

}  // namespace Ombrivance::Perception
