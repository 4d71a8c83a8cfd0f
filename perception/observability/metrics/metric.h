// The base of every metric in the registry.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace Ombrivance::Observability {

enum class MetricKind : std::int32_t { kCounter = 0, kGauge = 1, kTimer = 2 };

// A named measurement in the process-wide registry. Names are lower-cased on construction.
class Metric {
 public:
  Metric(std::string name, std::string description, MetricKind kind);
  virtual ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  virtual std::string GetName() const;
  virtual std::string GetDescription() const;
  virtual std::string ToCsvRow() = 0;

  // Logs the last row and removes the name from the registry.
  bool Unregister();

  const std::string& TypeText() const { return type_; }

 protected:
  template <typename V>
  std::string FormatCsvRow(const V& value, const std::string& units, const std::string& rawValues) const {
    return fmt::format("{},{},{},{},{},{}", TimestampText(), GetName(), type_, units, value, rawValues);
  }

 private:
  static std::string TimestampText();

  std::string name_;
  std::string description_;
  std::string type_;
};

}  // namespace Ombrivance::Observability
