// A gauge metric, smoothed.
#pragma once

#include <mutex>
#include <string>

#include "observability/metrics/metric.h"

namespace Ombrivance::Observability {

// Exponential moving average of set values.
template <typename T>
class GaugeEMA : public Metric {
 public:
  GaugeEMA(std::string name, std::string description, std::string units, float alpha)
      : Metric(std::move(name), std::move(description), MetricKind::kGauge), alpha_(alpha), units_(std::move(units)) {}

  void Set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    const T previous = firstSample_ ? v : value_;
    value_ = static_cast<T>(alpha_ * v + (1.0f - alpha_) * previous);
    firstSample_ = false;
  }

  T GetValue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  std::string ToCsvRow() override { return FormatCsvRow(GetValue(), units_, ""); }

 private:
  float alpha_;
  T value_{};
  bool firstSample_ = true;
  std::string units_;
  std::mutex mutex_;
};

}  // namespace Ombrivance::Observability
