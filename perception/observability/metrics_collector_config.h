// The metrics collector's settings.
#pragma once

#include <cstdint>
#include <string>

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
