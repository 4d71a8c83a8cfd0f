#include "algorithms/head_tracking/ahrs/ahrs.h"

#include <cmath>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

namespace {
constexpr float kMaxGap = 0.01f;
constexpr float kGravity = 9.8f;
constexpr float kBeta = 0.033f;
constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kB0 = 0.00260329f;
constexpr float kB1 = 0.00780986f;
constexpr float kA1 = -2.3980026f;
constexpr float kA2 = 1.9640821f;
constexpr float kA3 = -0.5452533f;
}  // namespace

void Ahrs::Initialize(const YAML::Node& config) {
  YAML::DecodeValue(linear_accel_threshold_mpss_, config, "linear_accel_threshold_mpss");
}

float Ahrs::FilterNorm(float x) {
  // Transposed direct form II.
  const float y = kB0 * x + s0_;
  s0_ = s1_ + kB1 * x - kA1 * y;
  s1_ = s2_ + kB1 * x - kA2 * y;
  s2_ = kB0 * x - kA3 * y;
  filteredNorm_ = y;
  return y;
}

bool Ahrs::Refuse(std::int64_t time_ns, const char* sensor) {
  // Skipped as if it never came: one NaN would stay in the orientation (and the norm filter) for good.
  ++refusedSamples_;
  if (lastRefusalWarning_ == kNever || time_ns - lastRefusalWarning_ >= kRefusalWarningInterval ||
      time_ns < lastRefusalWarning_) {
    lastRefusalWarning_ = time_ns;
    OMB_LOG_WARN("Skipped a non-finite {} sample ({} so far)", sensor, refusedSamples_);
  }
  return true;
}

void Ahrs::UpdateGyro(std::int64_t time_ns, const Eigen::Vector3f& w) {
  if (Refused(time_ns, w, "gyroscope")) return;
  const float dt = static_cast<float>(time_ns - lastGyroTime_) / 1e9f;
  lastGyroTime_ = time_ns;
  if (dt > kMaxGap) return;
  Eigen::Quaternionf& q = orientation_;
  const float x = q.x(), y = q.y(), z = q.z(), qw = q.w();
  const float dx = 0.5f * (qw * w.x() + y * w.z() - z * w.y());
  const float dy = 0.5f * (qw * w.y() + z * w.x() - x * w.z());
  const float dz = 0.5f * (qw * w.z() + x * w.y() - y * w.x());
  const float dw = 0.5f * (-x * w.x() - y * w.y() - z * w.z());
  q.coeffs() += Eigen::Vector4f(dx, dy, dz, dw) * dt;
  const float n2 = q.coeffs().squaredNorm();
  if (n2 > 0.0f) q.coeffs() /= std::sqrt(n2);
}

void Ahrs::UpdateAccel(std::int64_t time_ns, const Eigen::Vector3f& a) {
  if (Refused(time_ns, a, "accelerometer")) return;
  const std::int64_t previous = lastAccelTime_;
  lastAccelTime_ = time_ns;
  const float n = a.norm();
  if (n <= kEpsilon) return;
  const Eigen::Vector3f v = a / n;
  const float filtered = FilterNorm(n);
  if (std::abs(filtered - kGravity) > linear_accel_threshold_mpss_) return;
  if (previous == 0) {
    orientation_ = Eigen::Quaternionf::FromTwoVectors(v, Eigen::Vector3f::UnitZ());
    return;
  }
  const float dt = static_cast<float>(time_ns - previous) / 1e9f;
  if (dt > kMaxGap) return;
  Eigen::Quaternionf& q = orientation_;
  const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const float f0 = 2.0f * (x * z - w * y) - v.x();
  const float f1 = 2.0f * (w * x + y * z) - v.y();
  const float f2 = 2.0f * (0.5f - x * x - y * y) - v.z();
  Eigen::Vector4f g(2.0f * z * f0 + 2.0f * w * f1 - 4.0f * x * f2,   // x
                    -2.0f * w * f0 + 2.0f * z * f1 - 4.0f * y * f2,  // y
                    2.0f * x * f0 + 2.0f * y * f1,                   // z
                    -2.0f * y * f0 + 2.0f * x * f1);                 // w
  const float g2 = g.squaredNorm();
  if (g2 > 0.0f) g /= std::sqrt(g2);
  q.coeffs() -= kBeta * dt * g;
}

}  // namespace Ombrivance::Algorithms
