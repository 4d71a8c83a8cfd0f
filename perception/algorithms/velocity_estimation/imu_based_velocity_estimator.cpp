#include "algorithms/velocity_estimation/imu_based_velocity_estimator.h"

#include <algorithm>

#include "logger/logger.h"
#include "math/utils/math_utils.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

namespace {
Eigen::Vector3f ToVector(const Sensors::Vector3& v) { return {v[0], v[1], v[2]}; }
}  // namespace

void ImuFrameBuffer::Push(const Sensors::HeadsetImuFrameCalibrated& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  ring_.push_back({frame.timestamp_ns, frame});
}

std::vector<ImuFrameBuffer::Entry> ImuFrameBuffer::Between(std::int64_t after, std::int64_t upTo) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto byTime = [](std::int64_t t, const Entry& e) { return t < e.first; };
  const auto first = std::upper_bound(ring_.begin(), ring_.end(), after, byTime);
  const auto last = std::upper_bound(first, ring_.end(), upTo, byTime);
  return std::vector<Entry>(first, last);
}

double IirFilter::Step(double u) {
  const double o = (b[0] * u + z[0]) / a[0];
  for (std::size_t i = 0; i < 4; ++i) z[i] = b[i + 1] * u - a[i + 1] * o + z[i + 1];
  z[4] = b[5] * u - a[5] * o;
  return o;
}

bool IMUBasedVelocityEstimator::Initialize(const YAML::Node& section) {
  if (!section.IsDefined()) throw YAML::InvalidNode("lowpass_velocity_estimator");
  const auto config = section.as<IMUBasedVelocityEstimatorConfig>();
  const float frequency = config.resampling_frequency_hrz;
  const float samples = config.integration_buffer_window_seconds * frequency;
  // No period, no window or no frame buffer: nothing could be estimated.
  if (!(frequency > 0.0f) || !(samples >= 1.0f) || config.imu_buffer_length <= 0) {
    OMB_LOG_ERROR(
        "Invalid velocity estimator configuration: resampling_frequency_hrz {}, integration window {} samples, "
        "imu_buffer_length {}",
        frequency, samples, config.imu_buffer_length);
    return false;
  }
  config_ = config;
  periodS_ = 1.0f / frequency;
  periodNs_ = PeriodNs(frequency);
  window_ = std::make_unique<SummingRingBuffer<Eigen::Vector3f>>(static_cast<std::size_t>(samples),
                                                                  Eigen::Vector3f::Zero());
  frames_ = std::make_unique<ImuFrameBuffer>(static_cast<std::size_t>(config.imu_buffer_length));
  extrinsics_ = config.vidor_imu_calibration.extrinsics_to_headpose;
  Reset();
  return true;
}

void IMUBasedVelocityEstimator::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_) window_->Refill(Eigen::Vector3f::Zero());
  previousAcceleration_.setZero();
  previousSampleNs_ = 0;
  lastResampleNs_ = 0;
  for (auto& f : filters_) f.Reset(config_.A, config_.B);
}

Eigen::Vector3f IMUBasedVelocityEstimator::GetVelocity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_ ? window_->Sum() : Eigen::Vector3f::Zero();
}

void IMUBasedVelocityEstimator::UpdateImu(const Sensors::HeadsetImuFrameCalibrated& frame) {
  if (frames_) frames_->Push(frame);
}

void IMUBasedVelocityEstimator::UpdateHeadpose(const Sensors::HeadposeFrame& frame) {
  const std::int64_t t = frame.timestamp_ns;
  if (initialized_ && frames_) {
    for (const auto& [stamp, imu] : frames_->Between(lastTimeNs_, t)) {
      const float dt = static_cast<float>(stamp - lastTimeNs_) / 1e9f;
      if (dt > config_.max_imu_interval_seconds) break;  // a gap: the next head pose re-anchors
      const Eigen::Quaternionf q = Math::Utils::IntegrateQuaternion(pose_.GetQuaternion(), ToVector(imu.gyroscope), dt);
      pose_ = Geometry::Pose(pose_.GetTranslation(), q);
      lastTimeNs_ = stamp;
      ProcessImuSample(ToVector(imu.accelerometer), pose_.GetQuaternion(), stamp);
    }
  }
  initialized_ = true;
  pose_ = frame.pose * extrinsics_;
  lastTimeNs_ = t;
}

void IMUBasedVelocityEstimator::ProcessImuSample(const Eigen::Vector3f& acceleration,
                                                 const Eigen::Quaternionf& orientation, std::int64_t timeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!window_) return;
  const std::int64_t P = periodNs_;
  const std::int64_t r = lastResampleNs_;
  if (timeNs > r + 2 * P) {
    lastResampleNs_ = timeNs;
    previousSampleNs_ = timeNs;
    return;
  }
  if (timeNs < r + P) {
    previousAcceleration_ = acceleration;
    previousSampleNs_ = timeNs;
    return;
  }
  const std::int64_t resampleAt = r + P;
  const float span = static_cast<float>(timeNs - previousSampleNs_);
  // Two samples with one timestamp: the newer one stands for the instant.
  const float alpha = span != 0.0f ? static_cast<float>(resampleAt - previousSampleNs_) / span : 1.0f;
  const Eigen::Vector3f a = alpha * acceleration + (1.0f - alpha) * previousAcceleration_;
  lastResampleNs_ = resampleAt;
  previousAcceleration_ = acceleration;
  previousSampleNs_ = timeNs;
  Eigen::Vector3f w = orientation * a;
  w.y() += 9.8f;  // gravity
  if (config_.use_smoothing) {
    for (int i = 0; i < 3; ++i) w[i] = static_cast<float>(filters_[static_cast<std::size_t>(i)].Step(w[i]));
  }
  window_->Push(w * periodS_);
}

}  // namespace Ombrivance::Algorithms::VelocityEstimation

namespace YAML {
bool convert<Ombrivance::Algorithms::VelocityEstimation::IMUBasedVelocityEstimatorConfig>::decode(
    const Node& node, Ombrivance::Algorithms::VelocityEstimation::IMUBasedVelocityEstimatorConfig& out) {
  // Missing keys are reported and keep the built-in values `out` starts with.
  DecodeValue(out.use_smoothing, node, "use_smoothing");
  DecodeValue(out.integration_buffer_window_seconds, node, "integration_buffer_window_seconds");
  DecodeValue(out.resampling_frequency_hrz, node, "resampling_frequency_hrz");
  DecodeValue(out.A, node, "A");
  DecodeValue(out.B, node, "B");
  DecodeValue(out.imu_buffer_length, node, "imu_buffer_length");
  DecodeValue(out.vidor_imu_calibration, node, "vidor_imu_calibration");
  DecodeValue(out.max_imu_interval_seconds, node, "max_imu_interval_seconds");
  return true;
}
}  // namespace YAML
