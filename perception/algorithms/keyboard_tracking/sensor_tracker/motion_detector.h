// Tells when the keyboard is lifted abruptly, from its sensor tracker's motion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "sensors/sensor_reader.h"
#include "sensors/sensor_types.h"

namespace Ombrivance::KeyboardTracking {

struct MotionDetectorConfig {
  float abrupt_movement_vertical_accel_activation_threshold = 4.0f;
  float rotational_speed_threshold_degrees = 2.0f;
  float rotational_speed_alpha = 0.03f;
};

// Fires its listeners once when the keyboard is lifted abruptly, then waits for it to rest.
class MotionDetector : public std::enable_shared_from_this<MotionDetector> {
 public:
  using Listener = std::function<void(std::uint64_t)>;

  MotionDetector() = default;
  ~MotionDetector();
  MotionDetector(const MotionDetector&) = delete;
  MotionDetector& operator=(const MotionDetector&) = delete;

  // Must be called on an object owned by a shared_ptr: the subscription holds a weak reference.
  void Initialize(const YAML::Node& section);
  void OnGyroscopeSample(const Sensors::GyroscopeUncalibratedSample& sample);
  // World acceleration (+Y down), gravity removed.
  void OnWorldAccel(const Eigen::Vector3f& acceleration, std::uint64_t timestampNs);
  bool AddListener(Listener listener);

  float GetStillnessThreshold() const;
  Eigen::Vector3f GetRateAverage() const;
  bool IsStill() const { return still_.load(); }
  bool IsArmed() const;
  const MotionDetectorConfig& GetConfig() const { return config_; }

 private:
  void Unsubscribe();

  // Guards the rate average, the first-sample flag and what a second Initialize changes under
  // the gyroscope thread: the alpha and the stillness threshold.
  mutable std::mutex rateMutex_;
  float stillnessThreshold_ = 0.017453292f;
  float alpha_ = 0.03f;
  Eigen::Vector3f average_ = Eigen::Vector3f::Zero();
  bool firstSample_ = true;
  MotionDetectorConfig config_;
  // The configured activation threshold, read by the world-acceleration thread.
  std::atomic<float> activationThreshold_{MotionDetectorConfig{}.abrupt_movement_vertical_accel_activation_threshold};
  std::atomic<bool> still_{false};
  std::atomic<bool> armed_{true};
  std::mutex listenerMutex_;
  std::vector<Listener> listeners_;
  Sensors::SensorSubscription gyroSubscription_;
};

}  // namespace Ombrivance::KeyboardTracking

namespace YAML {
template <>
struct convert<Ombrivance::KeyboardTracking::MotionDetectorConfig> {
  static bool decode(const Node& node, Ombrivance::KeyboardTracking::MotionDetectorConfig& rhs);
};
}  // namespace YAML
