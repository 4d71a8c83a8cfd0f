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

namespace Ombrivance::Algorithms::HeadTracking {

// Follows the headset's orientation from the IMU frames the client feeds into the sensor hub.
class SensorTracker {
 public:
  SensorTracker() = default;
  ~SensorTracker();
  SensorTracker(const SensorTracker&) = delete;
  SensorTracker& operator=(const SensorTracker&) = delete;

  bool Initialize(const YAML::Node& config);
  // Ends both subscriptions (after deliveries under way); the last orientation stays readable.
  void Stop();
  void OnHeadsetImuFrame(const Sensors::HeadsetImuFrame& frame);
  void OnHeadsetImuCalibrationFrame(const Sensors::HeadsetImuCalibrationFrame& frame);
  // The filter's orientation turned into the frame whose -Y is up. Inline: get_headpose reads it
  // on every call.
  Eigen::Quaternionf GetOrientation() const;
  std::int64_t GetLastFrameTime() const { return lastFrameTime_.load(std::memory_order_acquire); }

  Eigen::Vector3f GetGyroBias() const;
  Eigen::Vector3f GetAccelBias() const;
  Defs::DOFMode GetDofMode() const { return dofMode_; }

 private:
  void Publish(const Eigen::Quaternionf& q);

  // Holds the feeding flag for one frame: the filter and the biases see one frame at a time.
  class FeedScope;

  // The biases and the filter belong to whoever feeds the tracker. IMU and calibration frames
  // come from one client thread as a rule, which then finds the flag free at the cost of one atomic
  // exchange and never waits; a second thread feeding at the same moment waits for the other's frame
  // to end, so two feeders neither tear the filter's state nor overlap two publishes.
  mutable std::atomic<bool> feeding_{false};
  Eigen::Vector3f gyroBias_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f accelBias_ = Eigen::Vector3f::Zero();
  Ahrs ahrs_;
  Defs::DOFMode dofMode_ = Defs::DOFMode::k3DOF;
  // The filter's orientation for readers, who take no lock: written by the thread that holds the
  // feeding flag between two steps of the sequence (odd while a write is under way), so a read that
  // saw the sequence change reads again and a reader always gets a whole quaternion; the writes never
  // overlap, so the sequence is even again at the end of each.
  std::atomic<std::uint32_t> orientationSequence_{0};
  std::atomic<float> orientation_[4] = {1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
  std::atomic<std::int64_t> lastFrameTime_{0};
  Sensors::SensorSubscription imuSubscription_;
  Sensors::SensorSubscription calibrationSubscription_;
};

inline Eigen::Quaternionf SensorTracker::GetOrientation() const {
  float w, x, y, z;
  for (;;) {
    const std::uint32_t before = orientationSequence_.load(std::memory_order_acquire);
    w = orientation_[0].load(std::memory_order_relaxed);
    x = orientation_[1].load(std::memory_order_relaxed);
    y = orientation_[2].load(std::memory_order_relaxed);
    z = orientation_[3].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && orientationSequence_.load(std::memory_order_relaxed) == before) break;
  }
  // The fixed output rotation, +90 degrees about +X, on the left: each component with the operations
  // of the vectorised quaternion product in their order, so the answer is that product's bit for bit
  // while the components stay apart in registers for the read-out after it.
  constexpr float ow = 0.70710677f, ox = 0.70710677f, oy = 0.0f, oz = 0.0f;
  return Eigen::Quaternionf((ow * w - ox * x) + -(oz * z + oy * y), (ox * w - oz * y) + (oy * z + ow * x),
                            (oy * w - ox * z) + (oz * x + ow * y), (oz * w - oy * x) + (ox * y + ow * z));
}

}  // namespace Ombrivance::Algorithms::HeadTracking
