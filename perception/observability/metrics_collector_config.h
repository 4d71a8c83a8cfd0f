// The metrics collector's settings.
#pragma once

#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Observability {

// The metrics collector's settings; MetricsCollector::Config names this type.
struct MetricsCollectorConfig {
  std::uint32_t collect_interval_sec = 1;
  bool metrics_to_console_enabled = true;
  std::string android_tag = "perception-metrics";
  bool metrics_to_file_enabled = false;
  std::string metrics_file_path;
};

}  // namespace Ombrivance::Observability

namespace YAML {
template <>
struct convert<Ombrivance::Observability::MetricsCollectorConfig> {
  static bool decode(const Node& node, Ombrivance::Observability::MetricsCollectorConfig& rhs);
};
}  // namespace YAML
