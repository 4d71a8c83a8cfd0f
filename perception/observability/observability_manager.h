// The registry of metrics and the factories that make them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "observability/metrics/gaugeEMA/gaugeEMA.h"
#include "observability/metrics/metric.h"
#include "observability/metrics/timerEMA/timerEMA.h"

namespace Ombrivance::Observability {

// Smoothing of every metric the factories make.
inline constexpr float kDefaultMetricAlpha = 0.033f;

// The process-wide registry of metrics by lower-cased name; refuses duplicates.
class ObservabilityManager {
 public:
  static ObservabilityManager& GetInstance();

  bool RegisterMetric(const std::shared_ptr<Metric>& metric);
  bool UnregisterMetric(const std::string& name);
  std::shared_ptr<Metric> GetMetric(const std::string& name);
  std::unordered_map<std::string, std::shared_ptr<Metric>> GetMetrics();

 private:
  ObservabilityManager();
  std::unordered_map<std::string, std::shared_ptr<Metric>> metrics_;
  std::mutex mutex_;
};

// Empty when the registry refused the name.
std::shared_ptr<TimerEMA> CreateTimerEMA(const std::string& name, const std::string& description);
std::shared_ptr<GaugeEMA<float>> CreateGaugeEMA(const std::string& name, const std::string& description,
                                                const char* units);

}  // namespace Ombrivance::Observability
