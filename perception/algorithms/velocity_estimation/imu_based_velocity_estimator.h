// Velocity from the headset IMU: each accelerometer sample is turned into the world frame with the
// orientation kept from head poses and the gyroscope, gravity is removed, the samples are resampled
// to a fixed rate, low-pass filtered per axis and integrated over a sliding window.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "algorithms/velocity_estimation/summing_ring_buffer.h"
#include "algorithms/velocity_estimation/velocity_estimator_interface.h"
#include "geometry/pose.h"
#include "geometry/vidor_imu_calibration.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

struct IMUBasedVelocityEstimatorConfig {
  bool use_smoothing = true;
  float integration_buffer_window_seconds = 90.0f;
  float resampling_frequency_hrz = 300.0f;
  // Without coefficients the filter passes its input through.
  std::array<double, 6> A{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::array<double, 6> B{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::int32_t imu_buffer_length = 256;
  float max_imu_interval_seconds = 0.01f;
  Geometry::VidorImuCalibration vidor_imu_calibration;
};

// Calibrated IMU frames by their original timestamp, oldest first.
class ImuFrameBuffer {
 public:
  using Entry = std::pair<std::int64_t, Sensors::HeadsetImuFrameCalibrated>;
  explicit ImuFrameBuffer(std::size_t capacity) : ring_(capacity) {}
  void Push(const Sensors::HeadsetImuFrameCalibrated& frame);
  // The entries with after < timestamp <= upTo, in ring order (the ring is taken to be time-ordered).
  std::vector<Entry> Between(std::int64_t after, std::int64_t upTo);

 private:
  std::mutex mutex_;
  boost::circular_buffer<Entry> ring_;
};

// A sixth-coefficient IIR filter in transposed direct form II.
struct IirFilter {
  std::array<double, 6> a{};
  std::array<double, 6> b{};
  std::array<double, 5> z{};
  void Reset(const std::array<double, 6>& A, const std::array<double, 6>& B) {
    a = A;
    b = B;
    z.fill(0.0);
  }
  double Step(double u);
};

class IMUBasedVelocityEstimator final : public IHeadposeVelocityEstimatorInterface {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  bool Initialize(const YAML::Node& section) override;
  void Reset() override;
  Eigen::Vector3f GetVelocity() override;
  void UpdateImu(const Sensors::HeadsetImuFrameCalibrated& frame) override;
  void UpdateHeadpose(const Sensors::HeadposeFrame& frame) override;
  void ProcessImuSample(const Eigen::Vector3f& acceleration, const Eigen::Quaternionf& orientation,
                        std::int64_t timeNs) override;

  const IMUBasedVelocityEstimatorConfig& GetConfig() const { return config_; }
  std::int64_t GetPeriodNs() const { return periodNs_; }
  std::size_t GetWindowCapacity() const { return window_ ? window_->Capacity() : 0; }

 private:
  Geometry::Pose pose_ = Geometry::Pose::Identity();
  Geometry::Pose extrinsics_ = Geometry::Pose::Identity();
  std::unique_ptr<ImuFrameBuffer> frames_;
  std::int64_t lastTimeNs_ = 0;
  bool initialized_ = false;
  IMUBasedVelocityEstimatorConfig config_;

  std::mutex mutex_;  // the fields below
  std::int64_t previousSampleNs_ = 0;
  std::int64_t lastResampleNs_ = 0;
  std::array<IirFilter, 3> filters_{};
  float periodS_ = 1.0f / 300.0f;
  std::int64_t periodNs_ = PeriodNs(300.0f);
  Eigen::Vector3f previousAcceleration_ = Eigen::Vector3f::Zero();
  std::unique_ptr<SummingRingBuffer<Eigen::Vector3f>> window_;
};

}  // namespace Ombrivance::Algorithms::VelocityEstimation

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::VelocityEstimation::IMUBasedVelocityEstimatorConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::VelocityEstimation::IMUBasedVelocityEstimatorConfig& out);
};
}  // namespace YAML
