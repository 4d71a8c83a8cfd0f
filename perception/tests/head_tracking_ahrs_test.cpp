#include <cmath>
#include <limits>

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

}  // namespace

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
