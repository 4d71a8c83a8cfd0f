#include "algorithms/keyboard_tracking/sensor_tracker/motion_detector.h"

#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::KeyboardTracking {

MotionDetector::~MotionDetector() { Unsubscribe(); }

void MotionDetector::Unsubscribe() { gyroSubscription_.reset(); }

void MotionDetector::Initialize(const YAML::Node& section) {
  if (!section.IsDefined()) throw YAML::InvalidNode("motion_detector");
  config_ = section.as<MotionDetectorConfig>();
  activationThreshold_.store(config_.abrupt_movement_vertical_accel_activation_threshold);
  {
    std::lock_guard<std::mutex> lock(rateMutex_);
    alpha_ = config_.rotational_speed_alpha;
    firstSample_ = true;
    // The configured number is squared before the conversion to radians, as the tuning assumes.
    stillnessThreshold_ = config_.rotational_speed_threshold_degrees * config_.rotational_speed_threshold_degrees *
                          3.14159265358979323846f / 180.0f;
  }
  Unsubscribe();
  const std::weak_ptr<MotionDetector> weak = weak_from_this();
  gyroSubscription_ = Sensors::SensorHub::GetInstance().RegisterCallbackToSensor<Sensors::GyroscopeUncalibratedSample>(
      [weak](const Sensors::GyroscopeUncalibratedSample& sample) {
        if (auto self = weak.lock()) self->OnGyroscopeSample(sample);
      });
}

void MotionDetector::OnGyroscopeSample(const Sensors::GyroscopeUncalibratedSample& sample) {
  const Eigen::Vector3f x(sample.x - sample.bias_x, sample.y - sample.bias_y, sample.z - sample.bias_z);
  bool still = false;
  {
    std::lock_guard<std::mutex> lock(rateMutex_);
    if (firstSample_) {
      average_ = x;
    } else {
      average_ = alpha_ * x + (1.0f - alpha_) * average_;
    }
    firstSample_ = false;
    still = stillnessThreshold_ > average_.norm();
  }
  still_.store(still);
}

void MotionDetector::OnWorldAccel(const Eigen::Vector3f& acceleration, std::uint64_t timestampNs) {
  if (armed_.load()) {
    if (-acceleration.y() > activationThreshold_.load()) {
      OMB_LOG_INFO("Abrupt keyboard movement detected");
      armed_.store(false);
      std::lock_guard<std::mutex> lock(listenerMutex_);
      for (const Listener& listener : listeners_) listener(timestampNs);
    }
  } else if (still_.load()) {
    armed_.store(true);
  }
}

bool MotionDetector::AddListener(Listener listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listeners_.push_back(std::move(listener));
  return true;
}

float MotionDetector::GetStillnessThreshold() const {
  std::lock_guard<std::mutex> lock(rateMutex_);
  return stillnessThreshold_;
}

Eigen::Vector3f MotionDetector::GetRateAverage() const {
  std::lock_guard<std::mutex> lock(rateMutex_);
  return average_;
}

bool MotionDetector::IsArmed() const { return armed_.load(); }

}  // namespace Ombrivance::KeyboardTracking

namespace YAML {
bool convert<Ombrivance::KeyboardTracking::MotionDetectorConfig>::decode(
    const Node& node, Ombrivance::KeyboardTracking::MotionDetectorConfig& rhs) {
  Ombrivance::KeyboardTracking::MotionDetectorConfig c;
  DecodeValue(c.abrupt_movement_vertical_accel_activation_threshold, node,
              "abrupt_movement_vertical_accel_activation_threshold");
  DecodeValue(c.rotational_speed_threshold_degrees, node, "rotational_speed_threshold_degrees");
  DecodeValue(c.rotational_speed_alpha, node, "rotational_speed_alpha");
  rhs = c;
  return true;
}
}  // namespace YAML
