// Whether a tracked pose stands still, from its smoothed recent poses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "geometry/pose.h"

namespace Ombrivance::Algorithms {

// Exponential smoother; its first sample is taken as it is.
template <typename T>
struct Ema {
  explicit Ema(float a, T initial) : alpha(a), value(std::move(initial)) {}
  void Update(const T& sample) {
    value = is_first ? sample : T(alpha * sample + (1.0f - alpha) * value);
    is_first = false;
  }
  float alpha;
  T value;
  bool is_first = true;
};

// Quaternions blend by spherical interpolation, without renormalising.
template <>
void Ema<Eigen::Quaternionf>::Update(const Eigen::Quaternionf& sample);

// Tells whether a tracked pose stands still: it enters the static state when a pose is close to
// the smoothed recent poses, and leaves it when the smoothed drift from the pose at entry grows
// past the exit thresholds. Only the heading enters the angular tests.
class MotionDetector {
 public:
  struct Config {
    float position_threshold_m_entry = 0.0f;
    float angular_dist_threshold_deg_entry = 0.0f;
    float position_threshold_m_exit = 0.0f;
    float angular_dist_threshold_deg_exit = 0.0f;
    float position_ema_alpha_entry = 0.0f;
    float orientation_ema_alpha_entry = 0.0f;
    float delta_ema_alpha = 0.0f;
  };

  MotionDetector() = default;

  // May be called again at any time; a node that does not decode changes nothing.
  bool Initialize(const YAML::Node& config);
  // `pose` is the tracked object's pose (world frame). Ignored until initialised.
  void Update(const Geometry::Pose& pose, std::uint64_t timestamp_ns);

  bool IsStatic() const { return is_static_.load(); }
  std::uint64_t GetLastMotionTimestampNs() const;
  float GetPositionMotionM() const;
  float GetHeadingMotionDeg() const;
  Geometry::Pose GetReferencePose() const;
  Config GetConfig() const;

 private:
  void RestartPoseFilters(float position_alpha, float orientation_alpha);

  std::atomic<bool> is_static_{false};
  Config config_;
  std::uint64_t last_motion_timestamp_ns_ = 0;
  std::unique_ptr<Ema<Eigen::Vector3f>> position_filter_;
  std::unique_ptr<Ema<Eigen::Quaternionf>> orientation_filter_;
  std::unique_ptr<Ema<float>> position_delta_filter_;
  std::unique_ptr<Ema<float>> heading_delta_filter_;
  Geometry::Pose reference_pose_ = Geometry::Pose::Identity();
  float position_motion_m_ = 0.0f;
  float heading_motion_deg_ = 0.0f;
  mutable std::mutex mutex_;
};

}  // namespace Ombrivance::Algorithms

namespace YAML {
// All seven keys are required.
template <>
struct convert<Ombrivance::Algorithms::MotionDetector::Config> {
  static bool decode(const Node& node, Ombrivance::Algorithms::MotionDetector::Config& rhs);
};
}  // namespace YAML
