// The headset's orientation from its IMU, for the head-pose export.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "config/defs.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_reader.h"
#include "utils/sync/fast_mutex.h"

namespace Ombrivance::Algorithms::HeadTracking {

// Follows the headset's orientation from the IMU frames the client feeds into the sensor hub.
class SensorTracker {
 public:
  SensorTracker() = default;
  ~SensorTracker();
  SensorTracker(const SensorTracker&) = delete;
  SensorTracker& operator=(const SensorTracker&) = delete;

  bool Initialize(const YAML::Node& config);
  void OnHeadsetImuFrame(const Sensors::HeadsetImuFrame& frame);
  void OnHeadsetImuCalibrationFrame(const Sensors::HeadsetImuCalibrationFrame& frame);
  // The filter's orientation turned into the frame whose -Y is up.
  Eigen::Quaternionf GetOrientation() const;
  std::int64_t GetLastFrameTime() const { return lastFrameTime_.load(std::memory_order_acquire); }

  Eigen::Vector3f GetGyroBias() const;
  Eigen::Vector3f GetAccelBias() const;
  Defs::DOFMode GetDofMode() const { return dofMode_; }

 private:
  // Guards the biases, the filter and the published orientation, so that frames and calibration
  // frames may come from different threads and readers see a whole quaternion. Held only for a
  // few arithmetic steps, on every IMU frame and head-pose read.
  mutable Utils::FastMutex mutex_;
  Eigen::Vector3f gyroBias_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f accelBias_ = Eigen::Vector3f::Zero();
  Ahrs ahrs_;
  Defs::DOFMode dofMode_ = Defs::DOFMode::k3DOF;
  Eigen::Quaternionf orientation_ = Eigen::Quaternionf::Identity();
  std::atomic<std::int64_t> lastFrameTime_{0};
  Sensors::SensorSubscription imuSubscription_;
  Sensors::SensorSubscription calibrationSubscription_;
};

}  // namespace Ombrivance::Algorithms::HeadTracking
