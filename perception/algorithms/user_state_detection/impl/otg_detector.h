// On the go: the head's horizontal speed averaged over a short entry window climbs above the entry
// threshold; back at rest: its average over a long exit window falls below the exit threshold.
#pragma once

#include <atomic>
#include <memory>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "algorithms/velocity_estimation/summing_ring_buffer.h"

namespace Ombrivance::Algorithms::UserStateDetection {

struct OTGDetectionConfig {
  float otg_headpose_entry_speed_threshold = 0.65f;
  float otg_headpose_exit_speed_threshold = 0.25f;
  float otg_detection_entry_averaging_time_seconds = 1.5f;
  float otg_detection_exit_averaging_time_seconds = 23.0f;
  float sampling_frequency_hrz = 30.0f;
};

class OTGDetector {
 public:
  // Raises the YAML library's error for a missing section or key; false for a frequency that is
  // not positive or a window of no sample.
  bool Initialize(const YAML::Node& section);
  void Update(const Eigen::Vector3f& velocity);
  void Reset();

  bool IsOnTheGo() const { return onTheGo_.load(); }
  const OTGDetectionConfig& GetConfig() const { return config_; }
  std::size_t EntryCapacity() const { return entry_ ? entry_->Capacity() : 0; }
  std::size_t ExitCapacity() const { return exit_ ? exit_->Capacity() : 0; }

 private:
  using Window = VelocityEstimation::SummingRingBuffer<float>;
  OTGDetectionConfig config_;
  std::atomic<bool> onTheGo_{false};
  std::unique_ptr<Window> entry_;
  std::unique_ptr<Window> exit_;
};

struct APDetectionConfig {
  float ap_detection_speed_threshold = 2.2f;
};

// The speed test of the dormant vehicle path.
class APDetector {
 public:
  bool Initialize(const YAML::Node& section);
  void Update(const Eigen::Vector3f& velocity);
  bool TestAndReset() { return detected_.exchange(false); }

 private:
  float threshold_ = 2.2f;
  float thresholdSquared_ = 2.2f * 2.2f;
  std::atomic<bool> detected_{false};
};

}  // namespace Ombrivance::Algorithms::UserStateDetection

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::UserStateDetection::OTGDetectionConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::UserStateDetection::OTGDetectionConfig& out);
};
template <>
struct convert<Ombrivance::Algorithms::UserStateDetection::APDetectionConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::UserStateDetection::APDetectionConfig& out);
};
}  // namespace YAML
