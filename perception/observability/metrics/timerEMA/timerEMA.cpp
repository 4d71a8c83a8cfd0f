#include "observability/metrics/timerEMA/timerEMA.h"

#include "logger/logger.h"
#include "utils/clock/clock_utils.h"

namespace Ombrivance::Observability {

TimerEMA::TimerEMA(std::string name, std::string description, float alpha)
    : Metric(std::move(name), std::move(description), MetricKind::kTimer), alpha_(alpha) {}

void TimerEMA::Start() {
  startTime_.store(Utils::GetClockNs(Utils::kClockMonotonic));
  started_.store(true);
}

void TimerEMA::Stop() {
  if (!started_.load()) {
    OMB_LOG_WARN("Called Stop on timer which didn't start");
    return;
  }
  Record(Utils::GetClockNs(Utils::kClockMonotonic) - startTime_.load(), 1);
  started_.store(false);
}

void TimerEMA::Record(std::int64_t totalNs, std::uint32_t samples) {
  if (samples == 0) return;
  const double x = static_cast<double>(totalNs) / 1e9 / samples;
  const double keep = static_cast<float>(1.0f - alpha_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double previous = firstSample_ ? x : average_;
    average_ = static_cast<double>(alpha_) * x + keep * previous;
    firstSample_ = false;
  }
}

void TimerEMA::Reset() {
  started_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  firstSample_ = true;
}

std::int64_t TimerEMA::GetValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::int64_t>(average_ * 1e9);
}

std::string TimerEMA::ToCsvRow() {
  const std::int64_t ms = GetValue() / 1'000'000;
  return FormatCsvRow(ms, "ms", "");
}

}  // namespace Ombrivance::Observability
