// The orientation filter of the head tracker.
#pragma once

#include <cstdint>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

namespace Ombrivance::Algorithms {

// Attitude from gyroscope and accelerometer: integrated rate pulled towards gravity by one
// gradient step per trusted accelerometer sample. Not thread-safe; owners serialise updates.
class Ahrs {
 public:
  // Reads `linear_accel_threshold_mpss`; without it every non-zero reading is trusted.
  void Initialize(const YAML::Node& config);
  void UpdateGyro(std::int64_t time_ns, const Eigen::Vector3f& rate);
  void UpdateAccel(std::int64_t time_ns, const Eigen::Vector3f& acceleration);
  // UpdateGyro then UpdateAccel with the same time stamp, as one call. The components come in
  // registers: a frame's samples need not be written out for the filter to read them back.
  void Update(std::int64_t time_ns, float rateX, float rateY, float rateZ, float accelX, float accelY, float accelZ);
  void Update(std::int64_t time_ns, const Eigen::Vector3f& rate, const Eigen::Vector3f& acceleration) {
    Update(time_ns, rate.x(), rate.y(), rate.z(), acceleration.x(), acceleration.y(), acceleration.z());
  }

  // Rotation from the sensor frame into the frame whose +Z is "up" as the accelerometer reads it.
  const Eigen::Quaternionf& GetOrientation() const { return orientation_; }
  float GetLinearAccelThreshold() const { return linear_accel_threshold_mpss_; }
  // Output of the acceleration-norm low-pass filter for its last input.
  float GetFilteredNorm() const { return filteredNorm_; }
  // Samples with a NaN or infinite component, skipped (one warning per second of sample time).
  std::uint64_t GetRefusedSamples() const { return refusedSamples_; }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kRefusalWarningInterval = 1'000'000'000;

  struct Components {
    float x, y, z, w;
  };
  Components Load() const;
  void Store(const Components& q);
  void GyroStep(Components& q, std::int64_t time_ns, const Eigen::Vector3f& rate);
  void AccelStep(Components& q, std::int64_t time_ns, const Eigen::Vector3f& acceleration);
  // The rotation that takes the unit vector v to +Z; kept apart from the per-frame steps.
  static Eigen::Quaternionf Levelled(const Eigen::Vector3f& v);

  float FilterNorm(float x);
  bool Refused(std::int64_t time_ns, const Eigen::Vector3f& sample, const char* sensor) {
    return !sample.allFinite() && Refuse(time_ns, sensor);
  }
  bool Refuse(std::int64_t time_ns, const char* sensor);

  std::int64_t lastGyroTime_ = 0;
  std::int64_t lastAccelTime_ = 0;
  Eigen::Quaternionf orientation_ = Eigen::Quaternionf::Identity();
  float linear_accel_threshold_mpss_ = std::numeric_limits<float>::infinity();
  // Third-order low-pass state, primed at the steady state of a constant 9.8.
  float s0_ = 9.7744887f;
  float s1_ = -13.802474f;
  float s2_ = 5.3689947f;
  float filteredNorm_ = 9.8f;
  std::uint64_t refusedSamples_ = 0;
  std::int64_t lastRefusalWarning_ = kNever;
};

}  // namespace Ombrivance::Algorithms
