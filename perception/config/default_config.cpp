#include "config/default_config.h"

#include <string_view>

#include "config/embedded_configs_table.h"
#include "logger/logger.h"
#include "utils/system_utils/system_utils.h"

namespace Ombrivance::Config {

// The tables and texts here are never destroyed: the client's exit code may still start what reads
// its defaults.
const std::map<std::string, std::string>& EmbeddedConfigFiles() {
  static const std::map<std::string, std::string>& table = *new std::map<std::string, std::string>([] {
    Logger::GetInstance();
    using namespace Embedded;
    return std::map<std::string, std::string>{
        {"background_removal_config.yaml", kBackgroundRemoval},
        {"brightness_control_config.yaml", kBrightnessControl},
        {"hand_tracker_config.yaml", kHandTracker},
        {"headpose_tracker_config.yaml", kHeadposeTracker},
        {"human_detection_config.yaml", kHumanDetection},
        {"keyboard_rotation_tracking_config.yaml", kKeyboardRotationTracking},
        {"keyboard_tracking_config.yaml", kKeyboardTracking},
        {"keyboard_tracking_ea_config.yaml", kKeyboardTrackingEa},
        {"keyboard_tracking_v1_config.yaml", kKeyboardTrackingV1},
        {"map_localization_config.yaml", kMapLocalization},
        {"metrics_collector_config.yaml", kMetricsCollector},
        {"place_id_config.yaml", kPlaceId},
        {"recorder_config.yaml", kRecorder},
        {"screen_tracking_config.yaml", kScreenTracking},
        {"user_state_detection_config.yaml", kUserStateDetection},
    };
  }());
  return table;
}

namespace {

// Files the defaults name by "<lib>/…" sit next to the library itself.
const std::string& LibraryFolder() {
  static const std::string& folder = *new std::string([] {
    const std::string path = Utils::GetDllPath();
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }());
  return folder;
}

void ResolveLibraryPaths(YAML::Node node) {
  static constexpr std::string_view kPrefix = "<lib>";
  if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    if (text.compare(0, kPrefix.size(), kPrefix) == 0) node = LibraryFolder() + text.substr(kPrefix.size());
  } else if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) ResolveLibraryPaths(it->second);
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) ResolveLibraryPaths(node[i]);
  }
}

}  // namespace

YAML::Node GetDefaultConfig(const std::string& fileName) {
  const auto& table = EmbeddedConfigFiles();
  const auto it = table.find(fileName);
  if (it == table.end()) {
    OMB_LOG_CRITICAL("Could not load default configuration for {}", fileName);
    return YAML::Node();
  }
  YAML::Node document = YAML::Load(it->second);
  ResolveLibraryPaths(document);
  return document;
}

}  // namespace Ombrivance::Config
