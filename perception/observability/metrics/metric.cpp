#include "observability/metrics/metric.h"

#include "logger/logger.h"
#include "observability/observability_manager.h"
#include "w32/clock.h"

namespace Ombrivance::Observability {

namespace {
std::string KindText(MetricKind kind) {
  switch (kind) {
    case MetricKind::kCounter: return "Counter";
    case MetricKind::kGauge: return "Gauge";
    case MetricKind::kTimer: return "Timer";
  }
  return {};
}

void LowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}
}  // namespace

Metric::Metric(std::string name, std::string description, MetricKind kind)
    : name_(std::move(name)), description_(std::move(description)), type_(KindText(kind)) {
  LowerAscii(type_);
  LowerAscii(name_);
}

Metric::~Metric() { OMB_LOG_INFO("==> Metric {} is removed", name_); }

std::string Metric::GetName() const { return name_; }

std::string Metric::GetDescription() const { return description_; }

bool Metric::Unregister() {
  const std::string row = ToCsvRow();
  OMB_LOG_INFO("Unregistering metric {}, Last value:{}", GetName(), row);
  return ObservabilityManager::GetInstance().UnregisterMetric(GetName());
}

std::string Metric::TimestampText() {
  const auto ticks = w32::system_clock::now().time_since_epoch().count();
  return fmt::format("{:.3f}", static_cast<double>(ticks) / 1e7);
}

}  // namespace Ombrivance::Observability
