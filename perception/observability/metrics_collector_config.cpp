#include "observability/metrics_collector_config.h"

#include "utils/yaml/yaml_utils.h"

namespace YAML {

bool convert<Ombrivance::Observability::MetricsCollectorConfig>::decode(
    const Node& node, Ombrivance::Observability::MetricsCollectorConfig& rhs) {
  DecodeValue(rhs.collect_interval_sec, node, "collect_interval_sec");
  DecodeValue(rhs.metrics_to_console_enabled, node, "metrics_to_console_enabled");
  DecodeValue(rhs.android_tag, node, "android_tag");
  const Node fileSink = node["file_sink"];
  if (fileSink.IsDefined()) {
    DecodeValue(rhs.metrics_to_file_enabled, fileSink, "metrics_to_file_enabled");
    DecodeValue(rhs.metrics_file_path, fileSink, "metrics_file_path");
  }
  return true;
}

}  // namespace YAML
