// The metrics collector, which writes the registry's metrics at an interval.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "observability/metrics_collector_config.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace Ombrivance {
class Logger;
}

namespace Ombrivance::Observability {

// Writes one CSV row per registered metric every collection interval, to the console and/or
// the metrics file.
class MetricsCollector {
 public:
  using Config = MetricsCollectorConfig;
  using RowCallback = std::function<void(const std::string& name, const std::string& row)>;

  MetricsCollector();
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  bool Initialize(const Config& config);
  bool Initialize(const YAML::Node& node);
  void RegisterCallback(RowCallback callback);
  bool Start();
  bool Stop();

 private:
  void CollectLoop();

  // Serialises Start and Stop: a Start never assigns thread_ while an earlier thread is joinable.
  std::mutex lifecycleMutex_;
  paneforge::StoppableThread thread_;
  std::atomic<bool> running_{false};
  std::vector<RowCallback> callbacks_;
  Config config_;
  std::mutex mutex_;
  w32::CondVar wake_;
  std::unique_ptr<Logger> logger_;
  bool logRows_ = false;
};

}  // namespace Ombrivance::Observability
