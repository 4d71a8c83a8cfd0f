#include "algorithms/head_tracking/sensor_tracker/sensor_tracker.h"

#include <thread>

#include "config/defs_yaml.h"
#include "geometry/vidor_imu_calibration.h"
#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::HeadTracking {

class SensorTracker::FeedScope {
 public:
  explicit FeedScope(std::atomic<bool>& feeding) : feeding_(feeding) {
    // Free as a rule: one feeding thread. Another frame under way ends within its filter step.
    while (feeding_.exchange(true, std::memory_order_acquire)) {
      while (feeding_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  ~FeedScope() { feeding_.store(false, std::memory_order_release); }
  FeedScope(const FeedScope&) = delete;
  FeedScope& operator=(const FeedScope&) = delete;

 private:
  std::atomic<bool>& feeding_;
};

SensorTracker::~SensorTracker() { Stop(); }

void SensorTracker::Stop() {
  imuSubscription_.reset();
  calibrationSubscription_.reset();
}

inline void SensorTracker::Publish(const Eigen::Quaternionf& q) {
  const std::uint32_t sequence = orientationSequence_.load(std::memory_order_relaxed);
  orientationSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  orientation_[0].store(q.w(), std::memory_order_relaxed);
  orientation_[1].store(q.x(), std::memory_order_relaxed);
  orientation_[2].store(q.y(), std::memory_order_relaxed);
  orientation_[3].store(q.z(), std::memory_order_relaxed);
  orientationSequence_.store(sequence + 2, std::memory_order_release);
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
  // ended them no frame reaches the filter or the biases, which are set here in turn.
  Stop();
  dofMode_ = dofMode;
  gyroBias_ = calibration.gyro_bias;
  accelBias_ = calibration.accel_bias;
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
  const Sensors::Vector3& g = frame.gyroscope;
  const Sensors::Vector3& a = frame.accelerometer;
  const FeedScope feed(feeding_);
  ahrs_.Update(t, g[0] - gyroBias_.x(), g[1] - gyroBias_.y(), g[2] - gyroBias_.z(), a[0] - accelBias_.x(),
               a[1] - accelBias_.y(), a[2] - accelBias_.z());
  Publish(ahrs_.GetOrientation());
  lastFrameTime_.store(t, std::memory_order_release);
}

void SensorTracker::OnHeadsetImuCalibrationFrame(const Sensors::HeadsetImuCalibrationFrame& frame) {
  const Sensors::Vector3& ba = frame.acc_bias;
  const Sensors::Vector3& bg = frame.gyro_bias;
  const FeedScope feed(feeding_);
  if (dofMode_ == Defs::DOFMode::k3DOF) {
    gyroBias_ = Eigen::Vector3f(bg[0], -bg[1], bg[2]);
  } else {
    accelBias_ = Eigen::Vector3f(ba[0], ba[1], -ba[2]);
    gyroBias_ = Eigen::Vector3f(bg[0], bg[1], -bg[2]);
  }
}

Eigen::Vector3f SensorTracker::GetGyroBias() const {
  const FeedScope feed(feeding_);
  return gyroBias_;
}

Eigen::Vector3f SensorTracker::GetAccelBias() const {
  const FeedScope feed(feeding_);
  return accelBias_;
}

}  // namespace Ombrivance::Algorithms::HeadTracking
