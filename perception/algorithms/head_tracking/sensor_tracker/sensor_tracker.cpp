#include "algorithms/head_tracking/sensor_tracker/sensor_tracker.h"

#include "config/defs_yaml.h"
#include "geometry/vidor_imu_calibration.h"
#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::HeadTracking {

namespace {

Eigen::Vector3f ToVector(const Sensors::Vector3& v) { return {v[0], v[1], v[2]}; }

}  // namespace

SensorTracker::~SensorTracker() { Stop(); }

void SensorTracker::Stop() {
  auto& hub = Sensors::SensorHub::GetInstance();
  if (imuSubscription_) hub.UnregisterSensor(imuSubscription_);
  if (calibrationSubscription_) hub.UnregisterSensor(calibrationSubscription_);
  imuSubscription_.reset();
  calibrationSubscription_.reset();
}

void SensorTracker::Publish(const Eigen::Quaternionf& q) {
  const std::uint32_t sequence = orientationSequence_.load(std::memory_order_relaxed);
  orientationSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  orientation_[0].store(q.w(), std::memory_order_relaxed);
  orientation_[1].store(q.x(), std::memory_order_relaxed);
  orientation_[2].store(q.y(), std::memory_order_relaxed);
  orientation_[3].store(q.z(), std::memory_order_relaxed);
  orientationSequence_.store(sequence + 2, std::memory_order_release);
}

void SensorTracker::WriteBiases(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel) {
  const std::uint32_t sequence = biasSequence_.load(std::memory_order_relaxed);
  biasSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 3; ++i) {
    biases_[i].store(gyro(i), std::memory_order_relaxed);
    biases_[3 + i].store(accel(i), std::memory_order_relaxed);
  }
  biasSequence_.store(sequence + 2, std::memory_order_release);
}

void SensorTracker::ReadBiases(Eigen::Vector3f& gyro, Eigen::Vector3f& accel) const {
  for (;;) {
    const std::uint32_t before = biasSequence_.load(std::memory_order_acquire);
    for (int i = 0; i < 3; ++i) {
      gyro(i) = biases_[i].load(std::memory_order_relaxed);
      accel(i) = biases_[3 + i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && biasSequence_.load(std::memory_order_relaxed) == before) return;
  }
}

bool SensorTracker::Initialize(const YAML::Node& config) {
  if (!config["vidor_imu_calibration"].IsDefined()) {
    OMB_LOG_CRITICAL("Didn't supply calibration configuration");
    return false;
  }
  Defs::DOFMode dofMode = dofMode_;
  YAML::DecodeValue(dofMode, config, "dof_mode");
  const auto calibration = config["vidor_imu_calibration"].as<Geometry::VidorImuCalibration>();

  auto& hub = Sensors::SensorHub::GetInstance();
  // A second initialisation of the same tracker must not leave the first pair behind; once it has
  // ended them no frame reaches the filter, which is set up here in turn.
  Stop();
  dofMode_ = dofMode;
  {
    std::lock_guard<Utils::FastMutex> lock(mutex_);
    WriteBiases(calibration.gyro_bias, calibration.accel_bias);
  }
  ahrs_.Initialize(config["ahrs"]);
  // A subscription may capture `this` where the destructor unsubscribes and waits for
  // deliveries under way, as this one's does: the callbacks reach the tracker directly.
  imuSubscription_ = hub.RegisterCallbackToSensor<Sensors::HeadsetImuFrame>(
      [this](const Sensors::HeadsetImuFrame& frame) { OnHeadsetImuFrame(frame); });
  calibrationSubscription_ = hub.RegisterCallbackToSensor<Sensors::HeadsetImuCalibrationFrame>(
      [this](const Sensors::HeadsetImuCalibrationFrame& frame) { OnHeadsetImuCalibrationFrame(frame); });
  return true;
}

void SensorTracker::OnHeadsetImuFrame(const Sensors::HeadsetImuFrame& frame) {
  const std::int64_t t = frame.timestamp_ns;
  Eigen::Vector3f gyroBias, accelBias;
  ReadBiases(gyroBias, accelBias);
  ahrs_.Update(t, ToVector(frame.gyroscope) - gyroBias, ToVector(frame.accelerometer) - accelBias);
  Publish(ahrs_.GetOrientation());
  lastFrameTime_.store(t, std::memory_order_release);
}

void SensorTracker::OnHeadsetImuCalibrationFrame(const Sensors::HeadsetImuCalibrationFrame& frame) {
  const Sensors::Vector3& ba = frame.acc_bias;
  const Sensors::Vector3& bg = frame.gyro_bias;
  std::lock_guard<Utils::FastMutex> lock(mutex_);
  Eigen::Vector3f gyroBias, accelBias;
  ReadBiases(gyroBias, accelBias);
  if (dofMode_ == Defs::DOFMode::k3DOF) {
    gyroBias = Eigen::Vector3f(bg[0], -bg[1], bg[2]);
  } else {
    accelBias = Eigen::Vector3f(ba[0], ba[1], -ba[2]);
    gyroBias = Eigen::Vector3f(bg[0], bg[1], -bg[2]);
  }
  WriteBiases(gyroBias, accelBias);
}

Eigen::Vector3f SensorTracker::GetGyroBias() const {
  Eigen::Vector3f gyro, accel;
  ReadBiases(gyro, accel);
  return gyro;
}

Eigen::Vector3f SensorTracker::GetAccelBias() const {
  Eigen::Vector3f gyro, accel;
  ReadBiases(gyro, accel);
  return accel;
}

}  // namespace Ombrivance::Algorithms::HeadTracking
