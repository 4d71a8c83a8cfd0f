#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/user_state_detection/impl/otg_detector.h"
#include "algorithms/velocity_estimation/imu_based_velocity_estimator.h"
#include "algorithms/velocity_estimation/location_based_velocity_estimator.h"
#include "algorithms/velocity_estimation/summing_ring_buffer.h"
#include "algorithms/velocity_estimation/velocity_estimation_factory.h"
#include "config/default_config.h"
#include "log_fixture.h"

using namespace Ombrivance::Algorithms::VelocityEstimation;
using Ombrivance::Algorithms::UserStateDetection::OTGDetector;
using Ombrivance::Sensors::HeadposeFrame;
using Ombrivance::Sensors::HeadsetImuFrameCalibrated;

namespace {

constexpr std::int64_t kMs = 1'000'000;

HeadposeFrame Pose(std::int64_t t, float x, float z = 0.0f) {
  HeadposeFrame f;
  f.timestamp_ns = t;
  f.pose = Ombrivance::Geometry::Pose(Eigen::Vector3f(x, 0.0f, z), Eigen::Matrix3f::Identity());
  return f;
}

HeadsetImuFrameCalibrated Imu(std::int64_t t, Eigen::Vector3f acc, Eigen::Vector3f gyro = Eigen::Vector3f::Zero()) {
  HeadsetImuFrameCalibrated f;
  f.timestamp_ns = t;
  f.accelerometer = {acc.x(), acc.y(), acc.z()};
  f.gyroscope = {gyro.x(), gyro.y(), gyro.z()};
  return f;
}

YAML::Node Embedded() { return Ombrivance::Config::GetDefaultConfig("user_state_detection_config.yaml"); }

class VelocityTest : public perception_test::LoggedTest {};

}  // namespace

TEST(SummingRingBuffer, KeepsItsSumAndAlwaysHoldsCapacityElements) {
  SummingRingBuffer<float> ring(3, 2.0f);
  EXPECT_EQ(ring.Sum(), 6.0f);
  ring.Push(5.0f);  // 2 2 5
  EXPECT_EQ(ring.Sum(), 9.0f);
  ring.Push(1.0f);
  ring.Push(1.0f);
  ring.Push(1.0f);  // the 5 has left again
  EXPECT_EQ(ring.Sum(), 3.0f);
  ring.Refill(0.5f);
  EXPECT_EQ(ring.Sum(), 1.5f);
  SummingRingBuffer<Eigen::Vector3f> vectors(4, Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(vectors.Sum(), Eigen::Vector3f(4, 8, 12));
  vectors.Push(Eigen::Vector3f::Zero());
  EXPECT_EQ(vectors.Sum(), Eigen::Vector3f(3, 6, 9));
}

TEST_F(VelocityTest, FactoryKnowsExactlyTheTwoNames) {
  EXPECT_NE(dynamic_cast<LocationBasedVelocityEstimator*>(
                VelocityEstimationFactory::Instantiate("LocationBasedVelocityEstimator").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<IMUBasedVelocityEstimator*>(VelocityEstimationFactory::Instantiate("IMUBasedVelocityEstimator").get()),
            nullptr);
  for (const std::string name : {"locationbasedvelocityestimator", ""}) {
    log_.clear();
    EXPECT_EQ(VelocityEstimationFactory::Instantiate(name), nullptr) << name;
    EXPECT_TRUE(log_.contains("[error] [Ombrivance::Algorithms::VelocityEstimation::VelocityEstimationFactory::Instantiate] VelocityEstimationFactory::Instantiate: Unknown velocity estimator name: " +
                              name))
        << log_.dump();
  }
  EXPECT_EQ(VelocityEstimationFactory::Instantiate(VelocityEstimatorImplementation::kNone), nullptr);
  EXPECT_TRUE(log_.containsSubstring("Unknown velocity estimator implementation: kNone"));
  EXPECT_NE(VelocityEstimationFactory::Instantiate(VelocityEstimatorImplementation::kIMUBasedVelocityEstimator), nullptr);
}

TEST_F(VelocityTest, LocationBasedResamplesAtItsPeriod) {
  LocationBasedVelocityEstimator e;
  ASSERT_TRUE(e.Initialize(Embedded()["velocity_estimator"]));
  EXPECT_EQ(e.GetPeriodNs(), 33'333'336);
  // x = t² · 1e-5 (t in ms), a pose every 10 ms: only 40, 80 and 120 ms lie a period past the
  // last accepted pose, and each of them gives a new velocity.
  std::vector<std::int64_t> changes;
  Eigen::Vector3f last = e.GetVelocity();
  for (std::int64_t t = 0; t <= 120; t += 10) {
    e.UpdateHeadpose(Pose(t * kMs, static_cast<float>(t * t) * 1e-5f));
    if (e.GetVelocity() != last) changes.push_back(t);
    last = e.GetVelocity();
  }
  EXPECT_EQ(changes, (std::vector<std::int64_t>{40, 80, 120}));
  EXPECT_NEAR(e.GetVelocity().x(), 2.0f, 1e-4f);  // (0.144 - 0.064) / 0.04
}

TEST_F(VelocityTest, LocationBasedDropsPosesInsideAPeriodAndReanchorsAfterAGap) {
  LocationBasedVelocityEstimator e;
  ASSERT_TRUE(e.Initialize(Embedded()["velocity_estimator"]));
  e.UpdateHeadpose(Pose(0, 0.0f));
  e.UpdateHeadpose(Pose(10 * kMs, 5.0f));  // dropped: not a new reference either
  EXPECT_EQ(e.GetVelocity(), Eigen::Vector3f::Zero());
  e.UpdateHeadpose(Pose(40 * kMs, 0.08f));
  EXPECT_NEAR(e.GetVelocity().x(), 2.0f, 1e-4f);
  // Over two periods later: the pose re-anchors and the old velocity stays.
  e.UpdateHeadpose(Pose(140 * kMs, 10.0f));
  EXPECT_NEAR(e.GetVelocity().x(), 2.0f, 1e-4f);
  e.UpdateHeadpose(Pose(180 * kMs, 10.0f, 0.04f));
  EXPECT_NEAR(e.GetVelocity().x(), 0.0f, 1e-4f);
  EXPECT_NEAR(e.GetVelocity().z(), 1.0f, 1e-4f);
  // After Reset the first pose only anchors.
  e.Reset();
  EXPECT_EQ(e.GetVelocity(), Eigen::Vector3f::Zero());
  e.UpdateHeadpose(Pose(300 * kMs, 50.0f));
  EXPECT_EQ(e.GetVelocity(), Eigen::Vector3f::Zero());
}

TEST_F(VelocityTest, ImuBasedDefaultsAndTheEmbeddedFilter) {
  const YAML::Node section = Embedded()["lowpass_velocity_estimator"];
  IMUBasedVelocityEstimator e;
  ASSERT_TRUE(e.Initialize(section));
  EXPECT_EQ(e.GetWindowCapacity(), 27'000u);
  EXPECT_EQ(e.GetPeriodNs(), 3'333'333);
  EXPECT_EQ(e.GetConfig().A[1], -4.983055993340066);
  EXPECT_EQ(e.GetConfig().B[0], 1.2194633249068201e-13);
  EXPECT_EQ(e.GetConfig().imu_buffer_length, 256);
  EXPECT_TRUE(log_.contains("[warning] [YAML::DecodeValue] Couldn't find vidor_imu_calibration in yaml")) << log_.dump();
}

TEST_F(VelocityTest, ImuBasedRefusesCoefficientListsOfTheWrongLength) {
  for (const char* key : {"A", "B"}) {
    for (int n : {5, 7}) {
      YAML::Node section = YAML::Clone(Embedded()["lowpass_velocity_estimator"]);
      section[key] = std::vector<double>(static_cast<std::size_t>(n), 0.5);
      IMUBasedVelocityEstimator e;
      EXPECT_THROW(e.Initialize(section), YAML::BadConversion) << key << n;
    }
  }
  IMUBasedVelocityEstimator e;
  EXPECT_THROW(e.Initialize(Embedded()["no_such_section"]), YAML::Exception);
  LocationBasedVelocityEstimator l;
  EXPECT_THROW(l.Initialize(Embedded()["no_such_section"]), YAML::Exception);
}

TEST_F(VelocityTest, ImuFramesSlowerThanTwoPeriodsNeverGiveAValue) {
  IMUBasedVelocityEstimator e;
  ASSERT_TRUE(e.Initialize(Embedded()["lowpass_velocity_estimator"]));
  e.UpdateHeadpose(Pose(0, 0.0f));
  // 100 Hz against the 300 Hz resampling: every sample is a gap. A pure 3 m/s² forward push.
  for (int i = 1; i <= 200; ++i) {
    e.UpdateImu(Imu(i * 10 * kMs, Eigen::Vector3f(3.0f, -9.8f, 0.0f)));
    if (i % 10 == 0) e.UpdateHeadpose(Pose(i * 10 * kMs, 0.0f));
  }
  EXPECT_EQ(e.GetVelocity(), Eigen::Vector3f::Zero());
}

TEST_F(VelocityTest, ImuIntegrationStopsAtAGapAndGravityCancelsAtRest) {
  YAML::Node section = YAML::Clone(Embedded()["lowpass_velocity_estimator"]);
  section["use_smoothing"] = false;
  section["integration_buffer_window_seconds"] = 0.1;  // 30 samples
  IMUBasedVelocityEstimator e;
  ASSERT_TRUE(e.Initialize(section));
  constexpr std::int64_t P = 3'333'333;
  e.UpdateHeadpose(Pose(0, 0.0f));
  // At rest (the accelerometer reads -g on y): nothing accumulates.
  for (int i = 1; i <= 60; ++i) e.UpdateImu(Imu(i * P, Eigen::Vector3f(0.0f, -9.8f, 0.0f)));
  e.UpdateHeadpose(Pose(60 * P, 0.0f));
  EXPECT_LT(e.GetVelocity().norm(), 1e-5f);
  // 2 m/s² along x for 30 samples, then a 20 ms hole: only the samples before it count.
  for (int i = 61; i <= 90; ++i) e.UpdateImu(Imu(i * P, Eigen::Vector3f(2.0f, -9.8f, 0.0f)));
  e.UpdateImu(Imu(90 * P + 20 * kMs, Eigen::Vector3f(100.0f, -9.8f, 0.0f)));
  e.UpdateHeadpose(Pose(90 * P + 20 * kMs, 0.0f));
  EXPECT_NEAR(e.GetVelocity().x(), 30 * 2.0f * (P / 1e9f), 1e-4f);
  EXPECT_NEAR(e.GetVelocity().y(), 0.0f, 1e-4f);
}

TEST_F(VelocityTest, ZeroCapacitiesAndFrequenciesAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    double value;
  };
  for (const Case& c : std::vector<Case>{{"velocity_estimator", "resampling_frequency_hrz", 0.0},
                                         {"velocity_estimator", "resampling_frequency_hrz", -30.0},
                                         {"lowpass_velocity_estimator", "resampling_frequency_hrz", 0.0},
                                         {"lowpass_velocity_estimator", "integration_buffer_window_seconds", 0.001},
                                         {"lowpass_velocity_estimator", "imu_buffer_length", 0.0},
                                         {"otg_detector", "sampling_frequency_hrz", 0.0},
                                         {"otg_detector", "otg_detection_entry_averaging_time_seconds", 0.01},
                                         {"otg_detector", "otg_detection_exit_averaging_time_seconds", 0.0}}) {
    log_.clear();
    YAML::Node section = YAML::Clone(Embedded()[c.section]);
    if (std::string(c.key) == "imu_buffer_length") {
      section[c.key] = 0;
    } else {
      section[c.key] = c.value;
    }
    bool ok = true;
    if (std::string(c.section) == "velocity_estimator") {
      ok = LocationBasedVelocityEstimator().Initialize(section);
    } else if (std::string(c.section) == "lowpass_velocity_estimator") {
      ok = IMUBasedVelocityEstimator().Initialize(section);
    } else {
      ok = OTGDetector().Initialize(section);
    }
    EXPECT_FALSE(ok) << c.section << "." << c.key;
    EXPECT_EQ(log_.countSubstring("[error]"), 1u) << c.section << "." << c.key << "\n" << log_.dump();
  }
}

TEST_F(VelocityTest, OtgConfigNeedsEveryKey) {
  OTGDetector d;
  ASSERT_TRUE(d.Initialize(Embedded()["otg_detector"]));
  EXPECT_EQ(d.EntryCapacity(), 30u);
  EXPECT_EQ(d.ExitCapacity(), 150u);
  YAML::Node partial = YAML::Clone(Embedded()["otg_detector"]);
  partial.remove("otg_headpose_exit_speed_threshold");
  EXPECT_THROW(OTGDetector().Initialize(partial), YAML::BadConversion);
  EXPECT_TRUE(log_.containsSubstring("Couldn't find otg_headpose_exit_speed_threshold in yaml"));
  EXPECT_THROW(OTGDetector().Initialize(Embedded()["missing"]), YAML::Exception);
}

TEST_F(VelocityTest, OtgEntersAboveTheShortMeanAndLeavesBelowTheLongOne) {
  OTGDetector d;
  ASSERT_TRUE(d.Initialize(Embedded()["otg_detector"]));
  // Vertical speed does not count.
  for (int i = 0; i < 100; ++i) d.Update(Eigen::Vector3f(0.0f, 5.0f, 0.0f));
  EXPECT_FALSE(d.IsOnTheGo());
  // 1.2 m/s (0.72, 0.96 in x, z): 13 samples give a 30-sample mean of 0.52 > 0.5, 12 give 0.48.
  int entered = 0;
  for (int i = 1; i <= 20 && !d.IsOnTheGo(); ++i) {
    d.Update(Eigen::Vector3f(0.72f, 0.0f, 0.96f));
    if (d.IsOnTheGo()) entered = i;
  }
  EXPECT_EQ(entered, 13);
  // The exit window starts at 0.52 for all 150 samples: 78 samples of rest bring it below 0.25.
  int left = 0;
  for (int i = 1; i <= 150 && d.IsOnTheGo(); ++i) {
    d.Update(Eigen::Vector3f::Zero());
    if (!d.IsOnTheGo()) left = i;
  }
  EXPECT_EQ(left, 78);
  // The entry window was seeded with the exit mean (just under 0.25): climbing back takes fewer samples.
  int again = 0;
  for (int i = 1; i <= 30 && !d.IsOnTheGo(); ++i) {
    d.Update(Eigen::Vector3f(1.2f, 0.0f, 0.0f));
    if (d.IsOnTheGo()) again = i;
  }
  EXPECT_EQ(again, 8);  // (0.2496 * (30 - n) + 1.2 n) / 30 > 0.5 from n = 8 on
  d.Reset();
  EXPECT_FALSE(d.IsOnTheGo());
}
