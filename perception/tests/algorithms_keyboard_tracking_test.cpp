// The keyboard's motion detector, its time-indexed histories and the sensor tracker's yaw logic.
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/keyboard_tracking/sensor_tracker/motion_detector.h"
#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"
#include "config/default_config.h"
#include "sensors/sensor_hub.h"
#include "testsupport/perception_log_capture.h"
#include "utils/history_buffer/history_buffer.h"

namespace {

using Ombrivance::KeyboardTracking::KeyboardLocalization;
using Ombrivance::KeyboardTracking::MotionDetector;
using Ombrivance::KeyboardTracking::SensorTracker;
using Ombrivance::Sensors::AccelerometerUncalibratedSample;
using Ombrivance::Sensors::GyroscopeUncalibratedSample;
using Ombrivance::Sensors::KeyboardWorldAccelerationFrame;
using Ombrivance::Sensors::SensorHub;
using Ombrivance::Utils::HistoryBuffer;

GyroscopeUncalibratedSample Gyro(std::int64_t t, float x, float y = 0, float z = 0) {
  GyroscopeUncalibratedSample s;
  s.original_timestamp_ns = t;
  s.x = x;
  s.y = y;
  s.z = z;
  return s;
}

AccelerometerUncalibratedSample Accel(std::int64_t t, float x, float y, float z) {
  AccelerometerUncalibratedSample s;
  s.original_timestamp_ns = t;
  s.x = x;
  s.y = y;
  s.z = z;
  return s;
}

TEST(HistoryBuffer, NearestEntryAndRing) {
  HistoryBuffer<int> h(4);
  EXPECT_FALSE(h.GetClosest(5).has_value());
  h.Add(100, 1);
  h.Add(200, 2);
  struct Case {
    std::uint64_t query;
    int value;
  };
  for (const Case& c : {Case{150, 2}, Case{149, 1}, Case{50, 1}, Case{250, 2}, Case{100, 1}, Case{200, 2}}) {
    EXPECT_EQ(h.GetClosest(c.query)->value, c.value) << c.query;
  }
  HistoryBuffer<int> two(2);
  for (int i = 1; i <= 3; ++i) two.Add(static_cast<std::uint64_t>(i), i);
  EXPECT_EQ(two.Size(), 2u);
  EXPECT_EQ(two.GetClosest(0)->value, 2);
  EXPECT_EQ(two.GetClosest(9)->value, 3);
}

class MotionDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detector_ = std::make_shared<MotionDetector>();
    detector_->Initialize(YAML::Load(
        "abrupt_movement_vertical_accel_activation_threshold: 4.0\nrotational_speed_threshold_degrees: 1.5\n"
        "rotational_speed_alpha: 0.03\n"));
    detector_->AddListener([this](std::uint64_t t) { fired_.push_back(t); });
  }
  std::shared_ptr<MotionDetector> detector_;
  std::vector<std::uint64_t> fired_;
};

TEST_F(MotionDetectorTest, StillnessUsesTheSquaredThreshold) {
  EXPECT_NEAR(detector_->GetStillnessThreshold(), 0.0392699f, 1e-6);
  GyroscopeUncalibratedSample first = Gyro(1, 0.3f, 0.2f, 0.1f);
  first.bias_x = 0.1f;
  detector_->OnGyroscopeSample(first);
  EXPECT_EQ(detector_->GetRateAverage(), Eigen::Vector3f(0.3f - 0.1f, 0.2f, 0.1f));
  for (const auto& [rate, still] : {std::pair{0.039f, true}, std::pair{0.040f, false}}) {
    for (int i = 0; i < 2000; ++i) detector_->OnGyroscopeSample(Gyro(2 + i, rate));
    EXPECT_EQ(detector_->IsStill(), still) << rate;
  }
}

TEST_F(MotionDetectorTest, FiresOncePerLiftAndRearmsAtRest) {
  testsupport::PerceptionLogCapture log;
  detector_->OnWorldAccel({0, -4.0f, 0}, 10);
  EXPECT_TRUE(fired_.empty());
  detector_->OnWorldAccel({0, 100.0f, 0}, 11);  // downward never fires
  EXPECT_TRUE(fired_.empty());
  detector_->OnWorldAccel({0, -4.01f, 0}, 12);
  EXPECT_EQ(fired_, std::vector<std::uint64_t>{12});
  EXPECT_EQ(log.count("[info] Abrupt keyboard movement detected"), 1u);
  detector_->OnWorldAccel({0, -9.0f, 0}, 13);  // disarmed, and not resting: stays disarmed
  detector_->OnWorldAccel({0, -9.0f, 0}, 14);
  EXPECT_EQ(fired_.size(), 1u);
  for (int i = 0; i < 10; ++i) detector_->OnGyroscopeSample(Gyro(20 + i, 0.0f));
  detector_->OnWorldAccel({0, 0, 0}, 30);  // arrives at rest: arms
  detector_->OnWorldAccel({0, -5.0f, 0}, 31);
  EXPECT_EQ(fired_, (std::vector<std::uint64_t>{12, 31}));
}

YAML::Node TrackerConfig(const std::string& extra = "") {
  YAML::Node config = Ombrivance::Config::GetDefaultConfig("keyboard_tracking_config.yaml");
  config["keyboard_model"] = YAML::Load("type: DVT\n" + extra);
  config.remove("keyboard_calibration_path");
  return config;
}

class KeyboardTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SensorTracker> Make(const YAML::Node& config) {
    auto t = std::make_shared<SensorTracker>();
    EXPECT_TRUE(t->Initialize(config));
    return t;
  }
  testsupport::PerceptionLogCapture log_;
};

TEST_F(KeyboardTrackerTest, EmptyHistoryIsTheIdentity) {
  SensorTracker bare;
  EXPECT_TRUE(bare.GetRotationAt(5).isApprox(Eigen::Quaternionf::Identity()));
  auto t = Make(TrackerConfig());
  EXPECT_TRUE(t->GetRotationAt(5).isApprox(Eigen::Quaternionf::Identity()));
  EXPECT_TRUE(log_.contains(
      "[critical] keyboard_calibration or keyboard_calibration_path not specified, using the default calibration"));
}

TEST_F(KeyboardTrackerTest, WorldAccelerationFlowsOnlyOnceTheYawIsCalibrated) {
  auto t = Make(TrackerConfig());
  auto& hub = SensorHub::GetInstance();
  std::vector<KeyboardWorldAccelerationFrame> frames;
  auto sub = hub.RegisterCallbackToSensor<KeyboardWorldAccelerationFrame>(
      [&](const KeyboardWorldAccelerationFrame& f) { frames.push_back(f); });
  hub.PublishSample(Accel(1'000, 0, 0, 9.8f));
  hub.PublishSample(Gyro(2'000, 0));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(t->GetAccelerationHistory()->Size(), 0u);
  EXPECT_EQ(t->GetRotationHistory()->Size(), 1u);
  EXPECT_FALSE(t->SetYawFromDirection({0, 0, 1}));
  hub.PublishSample(Accel(3'000, 0, 0, 9.8f));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timestamp_ns, 3'000);
  EXPECT_EQ(frames[0].original_timestamp_ns, 3'000);
  EXPECT_EQ(t->GetAccelerationHistory()->Size(), 1u);
  hub.UnregisterSensor(sub);
}

TEST_F(KeyboardTrackerTest, ConfidenceAfterHardAndSoftCalibration) {
  auto t = Make(TrackerConfig());
  EXPECT_FLOAT_EQ(t->GetRotationConfidence(), 0.0f);
  auto& hub = SensorHub::GetInstance();
  hub.PublishSample(Gyro(5'000'000'000, 0));
  hub.PublishSample(Accel(5'000'000'000, 0, 0, 9.8f));
  t->CalibrateYaw(Ombrivance::Geometry::Pose::Identity(), 5'000'000'000);
  EXPECT_NEAR(t->GetRotationConfidence(), 0.5f, 1e-6);
  t->UpdateYawCalibration(Eigen::Quaternionf::Identity(), 5'000'000'000);
  EXPECT_FLOAT_EQ(t->GetRotationConfidence(), 1.0f);
}

TEST_F(KeyboardTrackerTest, FilterLocalizationScalesTheScoreByTheTilt) {
  auto t = Make(TrackerConfig());
  struct Case {
    float degrees;
    float score;
  };
  for (const Case& c : {Case{1.0f, 1.0f}, Case{8.5f, 0.5f}, Case{20.0f, 0.0f}}) {
    KeyboardLocalization loc;
    const float a = (-90.0f + c.degrees) * 3.14159265f / 180.0f;
    loc.pose = Ombrivance::Geometry::Pose(Eigen::Vector3f::Zero(),
                                          Eigen::AngleAxisf(a, Eigen::Vector3f::UnitX()).toRotationMatrix());
    loc.score = 1.0f;
    loc.flag = 7;
    const KeyboardLocalization out = t->FilterLocalization(loc);
    EXPECT_NEAR(out.score, c.score, 1e-4) << c.degrees;
    EXPECT_EQ(out.flag, 0);
  }
}

TEST_F(KeyboardTrackerTest, YawFromDirectionAndInitialYaw) {
  // An IMU mounted a half turn about X makes the keyboard rotation the identity at rest.
  auto t = Make(TrackerConfig("quirks:\n  keyboard_p_imu: [[1,0,0,0],[0,-1,0,0],[0,0,-1,0],[0,0,0,1]]\n"));
  const Eigen::Quaternionf initial = t->GetYawCalibration();
  EXPECT_NEAR(initial.x(), -0.70710677f, 1e-6);
  EXPECT_NEAR(initial.w(), 0.70710677f, 1e-6);
  t->SetYawFromDirection({0, 0, 1});
  const Eigen::Quaternionf q = t->GetYawCalibration();
  EXPECT_NEAR(q.x(), -0.70710677f, 1e-6);
  EXPECT_NEAR(q.y(), 0.0f, 1e-6);
  EXPECT_NEAR(q.z(), 0.0f, 1e-6);
  EXPECT_NEAR(q.w(), 0.70710677f, 1e-6);
}

TEST_F(KeyboardTrackerTest, AccessPointModeReadsOnlyTheApKeys) {
  YAML::Node config = TrackerConfig();
  auto t = Make(config);
  EXPECT_EQ(t->GetMaxYawCalibrationAgeNs(), 100'000LL * 1'000'000'000LL);
  SensorHub::GetInstance().PublishSample(Gyro(50'000'000'000, 0));
  SensorHub::GetInstance().PublishSample(Accel(50'000'000'000, 0, 0, 9.8f));
  t->UpdateYawCalibration(Eigen::Quaternionf::Identity(), 50'000'000'000);
  EXPECT_FLOAT_EQ(t->GetRotationConfidence(), 1.0f);
  log_.clear();
  t->SetConfigByAPMode(true);
  EXPECT_TRUE(log_.contains("[info] Setting SensorTracker config by AP mode: true"));
  EXPECT_EQ(t->GetMaxYawCalibrationAgeNs(), 100LL * 1'000'000'000LL);
  EXPECT_FLOAT_EQ(t->GetRotationConfidence(), 0.0f);
  EXPECT_TRUE(log_.linesContaining("Couldn't find").empty()) << log_.dump();
}

TEST_F(KeyboardTrackerTest, ReinitialiseWhileSamplesArePublished) {
  auto t = Make(TrackerConfig());
  t->SetYawFromDirection({0, 0, 1});
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::int64_t i = 1; !stop.load(); ++i) {
      SensorHub::GetInstance().PublishSample(Gyro(i * 1'000'000, 0.01f));
      SensorHub::GetInstance().PublishSample(Accel(i * 1'000'000, 0, 0, 9.8f));
    }
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(t->Initialize(TrackerConfig()));
  t.reset();  // the subscriptions hold weak references only
  stop = true;
  feeder.join();
}

}  // namespace
