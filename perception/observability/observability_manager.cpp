#include "observability/observability_manager.h"

#include "logger/logger.h"

namespace Ombrivance::Observability {

ObservabilityManager& ObservabilityManager::GetInstance() {
  // Never destroyed: what the client's exit code stops unregisters its metrics here.
  static ObservabilityManager& instance = *new ObservabilityManager;
  return instance;
}

// Metrics log from their destructors; the logger must be there first (and it is never destroyed).
ObservabilityManager::ObservabilityManager() { Logger::GetInstance(); }

bool ObservabilityManager::RegisterMetric(const std::shared_ptr<Metric>& metric) {
  if (!metric) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = metric->GetName();
  if (metrics_.count(name) != 0) {
    OMB_LOG_CRITICAL("The metric {} was already registerd!", name);
    return false;
  }
  metrics_.emplace(name, metric);
  return true;
}

bool ObservabilityManager::UnregisterMetric(const std::string& name) {
  std::shared_ptr<Metric> removed;  // released after the lock: its destructor logs
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return false;
  removed = std::move(it->second);
  metrics_.erase(it);
  return true;
}

std::shared_ptr<Metric> ObservabilityManager::GetMetric(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) {
    OMB_LOG_ERROR("The metric {} wasn't registered!", name);
    return {};
  }
  return it->second;
}

std::unordered_map<std::string, std::shared_ptr<Metric>> ObservabilityManager::GetMetrics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return metrics_;
}

std::shared_ptr<TimerEMA> CreateTimerEMA(const std::string& name, const std::string& description) {
  auto timer = std::make_shared<TimerEMA>(name, description, kDefaultMetricAlpha);
  if (!ObservabilityManager::GetInstance().RegisterMetric(timer)) return {};
  return timer;
}

std::shared_ptr<GaugeEMA<float>> CreateGaugeEMA(const std::string& name, const std::string& description,
                                                const char* units) {
  auto gauge = std::make_shared<GaugeEMA<float>>(name, description, units ? units : "", kDefaultMetricAlpha);
  if (!ObservabilityManager::GetInstance().RegisterMetric(gauge)) return {};
  return gauge;
}

}  // namespace Ombrivance::Observability
