// The filter's steps are short chains of scalar arithmetic; GCC's vectoriser packs them into
// shuffles that cost more than they save, on every frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include "algorithms/head_tracking/ahrs/ahrs.h"

#include <cmath>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

// A frame's two filter steps are inlined into one body so the orientation stays in registers.
#if defined(_MSC_VER)
#define AHRS_INLINE __forceinline
#else
#define AHRS_INLINE inline __attribute__((always_inline))
#endif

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

namespace {

// The squared norm of four floats in the order of the vectorised sum of a four-vector: the first
// with the third and the second with the fourth, then the two sums.
AHRS_INLINE float SquaredNorm4(float a, float b, float c, float d) { return (a * a + c * c) + (b * b + d * d); }

}  // namespace

Eigen::Quaternionf Ahrs::Levelled(const Eigen::Vector3f& v) {
  return Eigen::Quaternionf::FromTwoVectors(v, Eigen::Vector3f::UnitZ());
}

// The steps work on the orientation's components held apart, so that a frame's two steps pass
// them on in registers; each step has the very operations of the plain vector form.
AHRS_INLINE void Ahrs::GyroStep(Components& q, std::int64_t time_ns, const Eigen::Vector3f& w) {
  if (Refused(time_ns, w, "gyroscope")) return;
  const float dt = static_cast<float>(time_ns - lastGyroTime_) / 1e9f;
  lastGyroTime_ = time_ns;
  if (dt > kMaxGap) return;
  const float x = q.x, y = q.y, z = q.z, qw = q.w;
  const float dx = 0.5f * (qw * w.x() + y * w.z() - z * w.y());
  const float dy = 0.5f * (qw * w.y() + z * w.x() - x * w.z());
  const float dz = 0.5f * (qw * w.z() + x * w.y() - y * w.x());
  const float dw = 0.5f * (-x * w.x() - y * w.y() - z * w.z());
  q.x = x + dx * dt;
  q.y = y + dy * dt;
  q.z = z + dz * dt;
  q.w = qw + dw * dt;
  const float n2 = SquaredNorm4(q.x, q.y, q.z, q.w);
  if (n2 > 0.0f) {
    const float n = std::sqrt(n2);
    q.x /= n;
    q.y /= n;
    q.z /= n;
    q.w /= n;
  }
}

AHRS_INLINE void Ahrs::AccelStep(Components& q, std::int64_t time_ns, const Eigen::Vector3f& a) {
  if (Refused(time_ns, a, "accelerometer")) return;
  const std::int64_t previous = lastAccelTime_;
  lastAccelTime_ = time_ns;
  const float n = a.norm();
  if (n <= kEpsilon) return;
  const float vx = a.x() / n, vy = a.y() / n, vz = a.z() / n;
  const float filtered = FilterNorm(n);
  if (std::abs(filtered - kGravity) > linear_accel_threshold_mpss_) return;
  if (previous == 0) {
    const Eigen::Quaternionf level = Levelled(Eigen::Vector3f(vx, vy, vz));
    q = {level.x(), level.y(), level.z(), level.w()};
    return;
  }
  const float dt = static_cast<float>(time_ns - previous) / 1e9f;
  if (dt > kMaxGap) return;
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  const float f0 = 2.0f * (x * z - w * y) - vx;
  const float f1 = 2.0f * (w * x + y * z) - vy;
  const float f2 = 2.0f * (0.5f - x * x - y * y) - vz;
  float gx = 2.0f * z * f0 + 2.0f * w * f1 - 4.0f * x * f2;
  float gy = -2.0f * w * f0 + 2.0f * z * f1 - 4.0f * y * f2;
  float gz = 2.0f * x * f0 + 2.0f * y * f1;
  float gw = -2.0f * y * f0 + 2.0f * x * f1;
  const float g2 = SquaredNorm4(gx, gy, gz, gw);
  if (g2 > 0.0f) {
    const float gn = std::sqrt(g2);
    gx /= gn;
    gy /= gn;
    gz /= gn;
    gw /= gn;
  }
  const float step = kBeta * dt;
  q.x = x - step * gx;
  q.y = y - step * gy;
  q.z = z - step * gz;
  q.w = w - step * gw;
}

AHRS_INLINE Ahrs::Components Ahrs::Load() const {
  return {orientation_.x(), orientation_.y(), orientation_.z(), orientation_.w()};
}

AHRS_INLINE void Ahrs::Store(const Components& q) { orientation_ = Eigen::Quaternionf(q.w, q.x, q.y, q.z); }

void Ahrs::UpdateGyro(std::int64_t time_ns, const Eigen::Vector3f& w) {
  Components q = Load();
  GyroStep(q, time_ns, w);
  Store(q);
}

void Ahrs::UpdateAccel(std::int64_t time_ns, const Eigen::Vector3f& a) {
  Components q = Load();
  AccelStep(q, time_ns, a);
  Store(q);
}

void Ahrs::Update(std::int64_t time_ns, float rateX, float rateY, float rateZ, float accelX, float accelY,
                  float accelZ) {
  Components q = Load();
  GyroStep(q, time_ns, Eigen::Vector3f(rateX, rateY, rateZ));
  AccelStep(q, time_ns, Eigen::Vector3f(accelX, accelY, accelZ));
  Store(q);
}

}  // namespace Ombrivance::Algorithms
