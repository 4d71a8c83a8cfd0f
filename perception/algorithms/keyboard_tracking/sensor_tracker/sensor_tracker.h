// The keyboard's orientation and world acceleration from its own IMU.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "algorithms/keyboard_tracking/sensor_tracker/motion_detector.h"
#include "geometry/calibration/keyboard_calibration/calibration_file.h"
#include "geometry/pose.h"
#include "models/keyboard/keyboard_model.h"
#include "sensors/sensor_provider.h"
#include "sensors/sensor_reader.h"
#include "sensors/sensor_types.h"
#include "utils/history_buffer/history_buffer.h"

namespace Ombrivance::Sensors {
struct KeyboardWorldAccelerationFrame : FrameHeader, SensorTypeMarker<SensorType::kKeyboardWorldAcceleration> {
  Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();  // m/s², gravity removed
};
}  // namespace Ombrivance::Sensors

namespace Ombrivance::KeyboardTracking {

// Publishes the tracker's world accelerations on the sensor hub.
class KeyboardSensorTrackerProvider : public Sensors::SensorDataProvider<Sensors::SensorType::kKeyboardWorldAcceleration> {
 public:
  bool EnableSensor(Sensors::SensorType) override { return true; }
  void DisableSensor(Sensors::SensorType) override {}
  bool PublishAcceleration(const Eigen::Vector3f& acceleration, std::uint64_t timestampNs);
};

struct KeyboardLocalization {
  Geometry::Pose pose = Geometry::Pose::Identity();
  std::uint64_t timestamp_ns = 0;
  float score = 0;
  std::int32_t flag = 0;
};

// The first line of a text file, when it has a non-empty one.
std::optional<std::string> ReadFirstLine(std::string path);

// Follows the keyboard's orientation from its own IMU and aligns its heading with camera
// localizations of the keyboard.
class SensorTracker : public std::enable_shared_from_this<SensorTracker> {
 public:
  SensorTracker() = default;
  ~SensorTracker();
  SensorTracker(const SensorTracker&) = delete;
  SensorTracker& operator=(const SensorTracker&) = delete;

  // Must be called on an object owned by a shared_ptr: the subscriptions hold weak references.
  bool Initialize(const YAML::Node& config);
  void SetConfigByAPMode(bool ap);

  void OnGyroscopeSample(const Sensors::GyroscopeUncalibratedSample& sample);
  void OnAccelerometerSample(const Sensors::AccelerometerUncalibratedSample& sample);

  Eigen::Quaternionf GetRotation() const;
  Eigen::Quaternionf GetRotationAt(std::uint64_t timeNs) const;
  Eigen::Quaternionf GetCalibratedRotationAt(std::uint64_t timeNs) const;
  Eigen::Vector3f RotatePointAt(std::uint64_t timeNs) const;

  bool SetYawFromDirection(const Eigen::Vector3f& direction);
  bool CalibrateYaw(const Geometry::Pose& pose, std::uint64_t timeNs);
  void UpdateYawCalibration(const Eigen::Quaternionf& localization, std::uint64_t timeNs);
  bool TryUpdateYawCalibration(const KeyboardLocalization& localization);
  void UpdateYawBetweenLocalizations();
  Eigen::Matrix3f ComputeYawCorrection(const Eigen::Quaternionf& localization, std::uint64_t timeNs) const;

  float GetAngleToImuRotation(const Eigen::Quaternionf& localization, std::uint64_t timeNs) const;
  KeyboardLocalization FilterLocalization(const KeyboardLocalization& localization) const;
  float GetRotationConfidence() const;

  std::shared_ptr<Utils::HistoryBuffer<Eigen::Vector3f>> GetAccelerationHistory() const;
  std::shared_ptr<Utils::HistoryBuffer<Eigen::Quaternionf>> GetRotationHistory() const;
  Eigen::Quaternionf GetYawCalibration() const;
  std::int64_t GetMaxYawCalibrationAgeNs() const { return maxYawCalibrationAgeNs_.load(); }
  bool IsCalibrated() const { return calibrated_.load(); }
  const KeyboardModel& GetKeyboardModel() const { return keyboardModel_; }
  std::shared_ptr<MotionDetector> GetMotionDetector() const { return motionDetector_; }

 private:
  struct Settings {
    float tracker_yaw_correction_rate = 0.1f;
    float min_angle_to_imu_rotation_deg = 2.0f;
    float max_angle_to_imu_rotation_deg = 15.0f;
    float min_yaw_correction_score = 0.5f;
    float acceleration_EMA_alpha = 0.2f;
    float acceleration_norm_penalty_factor = 3.0f;
    float acceleration_norm_noise_threshold = 0.05f;
    float max_acceleration_penalty = 1.0f;
    bool update_yaw_calibration_between_localizations = false;
    bool use_calibrated_yaw_to_filter_localizations = false;
  };
  static constexpr std::int64_t kDefaultMaxAgeNs = 600'000'000'000LL;

  void Unsubscribe();
  void NoteSampleTime(std::int64_t t);
  Eigen::Quaternionf PublishedOrientation() const;

  YAML::Node section_;
  Settings settings_;
  std::atomic<std::int64_t> maxYawCalibrationAgeNs_{kDefaultMaxAgeNs};
  std::atomic<std::int64_t> lastYawCalibrationNs_{-kDefaultMaxAgeNs};
  Eigen::Quaternionf yawTarget_ = Eigen::Quaternionf::Identity();
  std::atomic<std::int64_t> newestSampleNs_{0};
  bool hardCalibrated_ = false;
  KeyboardModel keyboardModel_;
  Eigen::Quaternionf qKpi_ = Eigen::Quaternionf::Identity();
  Eigen::Vector3f pKpi_ = Eigen::Vector3f::Zero();
  Eigen::Quaternionf qYaw_ = Eigen::Quaternionf::Identity();
  mutable std::mutex calibrationMutex_;
  // Acceleration EMA and the largest norm since the last soft yaw update.
  Eigen::Vector3f ema_ = Eigen::Vector3f::Zero();
  bool emaFirst_ = true;
  float largestEmaNorm_ = 0;
  mutable std::mutex emaMutex_;
  // Guards the filter and the sensor calibration against re-initialisation.
  mutable std::mutex sampleMutex_;
  Geometry::KeyboardCalibration calibration_;
  Algorithms::Ahrs ahrs_;
  Eigen::Quaternionf orientation_ = Eigen::Quaternionf::Identity();
  mutable std::mutex orientationMutex_;
  std::shared_ptr<MotionDetector> motionDetector_ = std::make_shared<MotionDetector>();
  std::shared_ptr<Utils::HistoryBuffer<Eigen::Vector3f>> accelHistory_;
  std::shared_ptr<Utils::HistoryBuffer<Eigen::Quaternionf>> rotationHistory_;
  // Guards the two history pointers; taken after the calibration lock, never before it.
  mutable std::mutex historyMutex_;
  std::atomic<bool> calibrated_{false};
  std::atomic<bool> accelSeen_{false};
  Sensors::SensorSubscription gyroSubscription_;
  Sensors::SensorSubscription accelSubscription_;
  std::shared_ptr<KeyboardSensorTrackerProvider> provider_;
};

}  // namespace Ombrivance::KeyboardTracking
