// A timer metric, smoothed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "observability/metrics/metric.h"

namespace Ombrivance::Observability {

class TimerInterface {
 public:
  virtual ~TimerInterface() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
  // Smoothed duration in nanoseconds.
  virtual std::int64_t GetValue() = 0;
};

// Exponential moving average of measured durations.
class TimerEMA : public Metric, public TimerInterface {
 public:
  TimerEMA(std::string name, std::string description, float alpha);

  void Start() override;
  void Stop() override;
  void Reset() override;
  std::int64_t GetValue() override;
  std::string ToCsvRow() override;
  // `samples` measurements that together took `totalNs`, each counted as their mean: what Start
  // and Stop around each of them would give, for one clock read per batch.
  void Record(std::int64_t totalNs, std::uint32_t samples);

 private:
  float alpha_;
  double average_ = 0;  // seconds
  bool firstSample_ = true;
  std::atomic<std::int64_t> startTime_{0};
  std::atomic<bool> started_{false};
  std::mutex mutex_;
};

}  // namespace Ombrivance::Observability
