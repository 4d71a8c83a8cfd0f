#include "algorithms/user_state_detection/impl/otg_detector.h"

#include <cmath>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::UserStateDetection {

bool OTGDetector::Initialize(const YAML::Node& section) {
  if (!section.IsDefined()) throw YAML::InvalidNode("otg_detector");
  const auto config = section.as<OTGDetectionConfig>();
  const float entrySamples = config.otg_detection_entry_averaging_time_seconds * config.sampling_frequency_hrz;
  const float exitSamples = config.sampling_frequency_hrz * config.otg_detection_exit_averaging_time_seconds;
  // An empty window would average nothing (a division by a capacity of zero).
  if (!(config.sampling_frequency_hrz > 0.0f) || !(entrySamples >= 1.0f) || !(exitSamples >= 1.0f)) {
    OMB_LOG_ERROR("Invalid otg detector configuration: sampling_frequency_hrz {}, entry window {} and exit window {} samples",
                  config.sampling_frequency_hrz, entrySamples, exitSamples);
    return false;
  }
  config_ = config;
  entry_ = std::make_unique<Window>(static_cast<std::size_t>(entrySamples), 0.0f);
  exit_ = std::make_unique<Window>(static_cast<std::size_t>(exitSamples), 0.0f);
  return true;
}

void OTGDetector::Update(const Eigen::Vector3f& velocity) {
  if (!entry_ || !exit_) return;
  const float speed = std::sqrt(velocity.x() * velocity.x() + velocity.z() * velocity.z());  // y is vertical
  if (onTheGo_.load()) {
    exit_->Push(speed);
    const float mean = exit_->Sum() / static_cast<float>(exit_->Capacity());
    if (config_.otg_headpose_exit_speed_threshold > mean) {
      entry_->Refill(mean);
      onTheGo_.store(false);
    }
  } else {
    entry_->Push(speed);
    const float mean = entry_->Sum() / static_cast<float>(entry_->Capacity());
    if (mean > config_.otg_headpose_entry_speed_threshold) {
      exit_->Refill(mean);
      onTheGo_.store(true);
    }
  }
}

void OTGDetector::Reset() {
  if (entry_) entry_->Refill(0.0f);
  if (exit_) exit_->Refill(0.0f);
  onTheGo_.store(false);
}

bool APDetector::Initialize(const YAML::Node& section) {
  if (!section.IsDefined()) throw YAML::InvalidNode("ap_detector");
  const auto config = section.as<APDetectionConfig>();
  threshold_ = config.ap_detection_speed_threshold;
  thresholdSquared_ = threshold_ * threshold_;
  return true;
}

void APDetector::Update(const Eigen::Vector3f& velocity) {
  if (velocity.x() * velocity.x() + velocity.z() * velocity.z() > thresholdSquared_) detected_.store(true);
}

}  // namespace Ombrivance::Algorithms::UserStateDetection

namespace YAML {

// Every key is required: the first one missing fails the whole record.
bool convert<Ombrivance::Algorithms::UserStateDetection::OTGDetectionConfig>::decode(
    const Node& node, Ombrivance::Algorithms::UserStateDetection::OTGDetectionConfig& out) {
  return DecodeValue(out.otg_detection_entry_averaging_time_seconds, node, "otg_detection_entry_averaging_time_seconds") &&
         DecodeValue(out.otg_detection_exit_averaging_time_seconds, node, "otg_detection_exit_averaging_time_seconds") &&
         DecodeValue(out.otg_headpose_entry_speed_threshold, node, "otg_headpose_entry_speed_threshold") &&
         DecodeValue(out.otg_headpose_exit_speed_threshold, node, "otg_headpose_exit_speed_threshold") &&
         DecodeValue(out.sampling_frequency_hrz, node, "sampling_frequency_hrz");
}

bool convert<Ombrivance::Algorithms::UserStateDetection::APDetectionConfig>::decode(
    const Node& node, Ombrivance::Algorithms::UserStateDetection::APDetectionConfig& out) {
  DecodeValue(out.ap_detection_speed_threshold, node, "ap_detection_speed_threshold");
  return true;
}

}  // namespace YAML
