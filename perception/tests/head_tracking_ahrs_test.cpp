#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "log_fixture.h"

using Ombrivance::Algorithms::Ahrs;

namespace {

constexpr std::int64_t kMs = 1'000'000;

Ahrs WithThreshold(float threshold) {
  Ahrs ahrs;
  ahrs.Initialize(YAML::Load("linear_accel_threshold_mpss: " + std::to_string(threshold)));
  return ahrs;
}

void ExpectQuat(const Eigen::Quaternionf& q, float x, float y, float z, float w, float tol = 1e-6f) {
  EXPECT_NEAR(q.x(), x, tol);
  EXPECT_NEAR(q.y(), y, tol);
  EXPECT_NEAR(q.z(), z, tol);
  EXPECT_NEAR(q.w(), w, tol);
}

class GeoAhrsTest : public perception_test::LoggedTest {};

// The filter's two steps written plainly on Eigen vectors, as the filter is specified: the filter
// must give these very floats.
struct VectorFormAhrs {
  float threshold = 0.98f;
  std::int64_t lastGyro = 0, lastAccel = 0;
  Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
  float s0 = 9.7744887f, s1 = -13.802474f, s2 = 5.3689947f;

  void Gyro(std::int64_t t, const Eigen::Vector3f& w) {
    if (!w.allFinite()) return;
    const float dt = static_cast<float>(t - lastGyro) / 1e9f;
    lastGyro = t;
    if (dt > 0.01f) return;
    const float x = q.x(), y = q.y(), z = q.z(), qw = q.w();
    const Eigen::Vector4f d(0.5f * (qw * w.x() + y * w.z() - z * w.y()), 0.5f * (qw * w.y() + z * w.x() - x * w.z()),
                            0.5f * (qw * w.z() + x * w.y() - y * w.x()), 0.5f * (-x * w.x() - y * w.y() - z * w.z()));
    q.coeffs() += d * dt;
    const float n2 = q.coeffs().squaredNorm();
    if (n2 > 0.0f) q.coeffs() /= std::sqrt(n2);
  }
  void Accel(std::int64_t t, const Eigen::Vector3f& a) {
    if (!a.allFinite()) return;
    const std::int64_t previous = lastAccel;
    lastAccel = t;
    const float n = a.norm();
    if (n <= 1.1920929e-7f) return;
    const Eigen::Vector3f v = a / n;
    const float y0 = 0.00260329f * n + s0;
    s0 = s1 + 0.00780986f * n - -2.3980026f * y0;
    s1 = s2 + 0.00780986f * n - 1.9640821f * y0;
    s2 = 0.00260329f * n - -0.5452533f * y0;
    if (std::abs(y0 - 9.8f) > threshold) return;
    if (previous == 0) {
      q = Eigen::Quaternionf::FromTwoVectors(v, Eigen::Vector3f::UnitZ());
      return;
    }
    const float dt = static_cast<float>(t - previous) / 1e9f;
    if (dt > 0.01f) return;
    const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
    const float f0 = 2.0f * (x * z - w * y) - v.x();
    const float f1 = 2.0f * (w * x + y * z) - v.y();
    const float f2 = 2.0f * (0.5f - x * x - y * y) - v.z();
    Eigen::Vector4f g(2.0f * z * f0 + 2.0f * w * f1 - 4.0f * x * f2, -2.0f * w * f0 + 2.0f * z * f1 - 4.0f * y * f2,
                      2.0f * x * f0 + 2.0f * y * f1, -2.0f * y * f0 + 2.0f * x * f1);
    const float g2 = g.squaredNorm();
    if (g2 > 0.0f) g /= std::sqrt(g2);
    q.coeffs() -= 0.033f * dt * g;
  }
};

}  // namespace

// A long random stream with every branch of both steps: first-sample alignment, gaps over the
// limit, time going backwards, refused samples, jolts the norm gate keeps out, zero vectors, fast
// spins. Fed frame by frame through Update and through the two separate steps.
TEST_F(GeoAhrsTest, EveryStepIsThePlainVectorFormToTheBit) {
  log_.detach();  // the refusals' warnings are not what this looks at
  std::mt19937 rng(105);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> event(0, 999);
  const auto same = [](const Eigen::Quaternionf& a, const Eigen::Quaternionf& b) {
    return std::memcmp(a.coeffs().data(), b.coeffs().data(), 4 * sizeof(float)) == 0;
  };
  for (int run = 0; run < 12; ++run) {
    Ahrs combined = WithThreshold(0.98f), separate = WithThreshold(0.98f);
    VectorFormAhrs reference;
    std::int64_t t = run % 3 == 0 ? 0 : kMs;
    const float rate = run % 2 == 0 ? 300.0f : 2.0f;
    for (int k = 0; k < 20'000; ++k) {
      const int e = event(rng);
      t += e < 5 ? 40 * kMs : e < 8 ? -3 * kMs : e < 20 ? kMs : 5 * kMs;
      Eigen::Vector3f gyro(rate * unit(rng), rate * unit(rng), rate * unit(rng));
      Eigen::Vector3f accel(3 * unit(rng), 3 * unit(rng), 9.8f + 2 * unit(rng));
      if (e == 100) gyro.y() = std::numeric_limits<float>::quiet_NaN();
      if (e == 101) accel.x() = std::numeric_limits<float>::infinity();
      if (e == 102) accel.setZero();
      if (e > 900) accel *= 1.6f;
      combined.Update(t, gyro, accel);
      separate.UpdateGyro(t, gyro);
      separate.UpdateAccel(t, accel);
      reference.Gyro(t, gyro);
      reference.Accel(t, accel);
      ASSERT_TRUE(same(combined.GetOrientation(), reference.q)) << "run " << run << " frame " << k;
      ASSERT_TRUE(same(separate.GetOrientation(), reference.q)) << "run " << run << " frame " << k;
      ASSERT_EQ(combined.GetFilteredNorm(), separate.GetFilteredNorm());
    }
  }
}

TEST_F(GeoAhrsTest, NormGateFollowsTheFilteredNorm) {
  Ahrs ahrs = WithThreshold(0.98f);
  EXPECT_FLOAT_EQ(ahrs.GetLinearAccelThreshold(), 0.98f);
  std::int64_t t = 10 * kMs;
  ahrs.UpdateAccel(t, {0, 0, 9.8f});
  EXPECT_NEAR(ahrs.GetFilteredNorm(), 9.8f, 1e-4f);
  ExpectQuat(ahrs.GetOrientation(), 0, 0, 0, 1);

  // Tilt sideways at 12 m/s²: each accepted sample moves the estimate, a rejected one does not.
  const float expected[] = {9.806f, 9.837f, 9.917f, 10.057f, 10.252f, 10.490f, 10.752f, 11.020f};
  for (int i = 0; i < 8; ++i) {
    t += 10 * kMs;
    const Eigen::Quaternionf before = ahrs.GetOrientation();
    ahrs.UpdateAccel(t, {12.0f, 0, 0});
    EXPECT_NEAR(ahrs.GetFilteredNorm(), expected[i], 1e-3f) << i;
    const bool moved = !before.coeffs().isApprox(ahrs.GetOrientation().coeffs(), 0.0f);
    EXPECT_EQ(moved, i < 7) << i;
  }
}

TEST_F(GeoAhrsTest, FirstSampleAlignsWithGravity) {
  Ahrs up;
  up.UpdateAccel(5 * kMs, {0, 0, 9.8f});
  ExpectQuat(up.GetOrientation(), 0, 0, 0, 1);
  Ahrs side;
  side.UpdateAccel(5 * kMs, {0, 9.8f, 0});
  ExpectQuat(side.GetOrientation(), 0.70710677f, 0, 0, 0.70710677f);
  EXPECT_TRUE((side.GetOrientation() * Eigen::Vector3f(0, 1, 0)).isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));

  // A sample stamped 0 leaves the reference at 0, so the next one aligns again.
  Ahrs zero;
  zero.UpdateAccel(0, {0, 0, 9.8f});
  zero.UpdateAccel(5 * kMs, {0, 9.8f, 0});
  ExpectQuat(zero.GetOrientation(), 0.70710677f, 0, 0, 0.70710677f);
}

TEST_F(GeoAhrsTest, GapsAtTheLimit) {
  const std::int64_t exact = 10'000'000;  // 0.01 s
  const std::int64_t over = 10'000'100;   // 0.0100001 s
  for (const auto& [gap, used] : {std::pair{exact, true}, std::pair{over, false}}) {
    Ahrs gyro;
    gyro.UpdateGyro(1 * kMs, {0, 0, 0});
    gyro.UpdateGyro(1 * kMs + gap, {0, 0, 1.0f});
    EXPECT_EQ(gyro.GetOrientation().z() != 0.0f, used) << gap;

    Ahrs accel;
    accel.UpdateAccel(1 * kMs, {0, 0, 9.8f});
    accel.UpdateAccel(1 * kMs + gap, {0, 9.8f, 0});
    EXPECT_EQ(accel.GetOrientation().x() != 0.0f, used) << gap;
  }
  // The first gyroscope sample measures its gap from 0.
  Ahrs late;
  late.UpdateGyro(20 * kMs, {1, 0, 0});
  ExpectQuat(late.GetOrientation(), 0, 0, 0, 1);
}

TEST_F(GeoAhrsTest, ZeroVectorOnlyMovesTheReference) {
  Ahrs ahrs;
  ahrs.UpdateAccel(1 * kMs, {0, 0, 9.8f});
  ahrs.UpdateAccel(50 * kMs, {0, 0, 0});
  EXPECT_NEAR(ahrs.GetFilteredNorm(), 9.8f, 1e-4f);  // the filter did not advance
  ahrs.UpdateAccel(55 * kMs, {0, 9.8f, 0});           // 5 ms after the zero sample: used
  EXPECT_NE(ahrs.GetOrientation().x(), 0.0f);
  // The step is the normalised gradient scaled by 0.033 * dt.
  EXPECT_NEAR(ahrs.GetOrientation().x(), 0.033f * 0.005f, 1e-6f);
}

TEST_F(GeoAhrsTest, WithoutThresholdEverythingPasses) {
  Ahrs ahrs;
  ahrs.Initialize(YAML::Load("{other: 1}"));
  EXPECT_EQ(log_.count("[warning] [YAML::DecodeValue] Couldn't find linear_accel_threshold_mpss in yaml"), 1u) << log_.dump();
  EXPECT_TRUE(std::isinf(ahrs.GetLinearAccelThreshold()));
  ahrs.UpdateAccel(1 * kMs, {0, 0, 1000.0f});
  ahrs.UpdateAccel(2 * kMs, {0, 1000.0f, 0});
  EXPECT_NE(ahrs.GetOrientation().x(), 0.0f);
  Ahrs none;
  none.Initialize(YAML::Node());
  EXPECT_TRUE(std::isinf(none.GetLinearAccelThreshold()));
}

TEST_F(GeoAhrsTest, GyroscopeIntegratesAndStaysNormalised) {
  Ahrs ahrs;
  std::int64_t t = 0;
  for (int i = 0; i < 100; ++i) {
    t += 5 * kMs;
    ahrs.UpdateGyro(t, {0, 0, 1.0f});  // 1 rad/s about z for 0.5 s (the first sample is used: 5 ms gap)
  }
  EXPECT_NEAR(ahrs.GetOrientation().norm(), 1.0f, 1e-6f);
  const float angle = 2.0f * std::atan2(ahrs.GetOrientation().z(), ahrs.GetOrientation().w());
  EXPECT_NEAR(angle, 0.5f, 1e-3f);
  // Backwards in time integrates backwards.
  ahrs.UpdateGyro(t - 5 * kMs, {0, 0, 1.0f});
  EXPECT_NEAR(2.0f * std::atan2(ahrs.GetOrientation().z(), ahrs.GetOrientation().w()), 0.495f, 1e-3f);
}
