#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "algorithms/head_tracking/unity/headpose_tracking_unity.h"
#include "geometry/pose.h"
#include "log_fixture.h"
#include "quorvane/perception.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "utils/file_utils/native_path.h"

using Ombrivance::Algorithms::HeadTracking::HeadposeTracker;
using Ombrivance::Sensors::SensorHub;
using Ombrivance::Sensors::SensorType;

namespace {

const char* const kCalibration =
    "vidor_imu_calibration:\n"
    "  extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]\n"
    "  gyro_bias: [0.01, 0.02, 0.03]\n"
    "  accel_bias: [0.1, 0.2, 0.3]\n";

// Reads the hub's subscription count through the protected accessor of its base.
struct HubPeek : SensorHub {
  static std::size_t Count(SensorType type) {
    const auto count = &HubPeek::CountSubscriptions;
    return (SensorHub::GetInstance().*count)(type);
  }
};

HeadposeTracker& Impl(HeadposeTrackerHandle* h) { return *reinterpret_cast<HeadposeTracker*>(h); }

int FeedImu(std::int64_t t, Eigen::Vector3f gyro, Eigen::Vector3f accel) {
  const UnityFrameHeader header{t, t / 1000, 1, 1};
  return update_headset_imu(&header, gyro.data(), accel.data());
}

int FeedCalibration(const float acc[3], const float gyro[3]) {
  const UnityFrameHeader header{5, 0, 1, 1};
  const float zero[3] = {0, 0, 0};
  return update_headset_imu_calibration(&header, zero, zero, acc, gyro);
}

class GeoHeadposeTest : public perception_test::LoggedTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(initialize_sensor_hub(), 0); }
  void TearDown() override {
    if (handle_) free_headpose_tracker(handle_);
  }
  int Init(const std::string& text) { return initialize_headpose_tracker(handle_, text.c_str()); }
  HeadposeTrackerHandle* handle_ = nullptr;
};

}  // namespace

TEST_F(GeoHeadposeTest, CreateLogsAndNothingIsReportedBeforeAFrame) {
  handle_ = create_headpose_tracker();
  ASSERT_NE(handle_, nullptr);
  EXPECT_EQ(log_.count("[info] [create_headpose_tracker] ===> Initializing headpose tracker"), 1u) << log_.dump();
  std::int64_t ts = -7;
  float pose[7] = {9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(get_headpose(handle_, &ts, pose), 1);
  EXPECT_EQ(ts, -7);
  EXPECT_EQ(pose[0], 9.0f);
  EXPECT_EQ(pose[6], 9.0f);

  EXPECT_EQ(initialize_headpose_tracker(nullptr, kCalibration), 1);
  EXPECT_EQ(initialize_headpose_tracker(handle_, nullptr), 1);
  EXPECT_EQ(get_headpose(nullptr, &ts, pose), 1);
  EXPECT_EQ(get_headpose(handle_, nullptr, pose), 1);
  EXPECT_EQ(get_headpose(handle_, &ts, nullptr), 1);

  // Given only under sensor_tracker: the top level wins, and it is absent.
  log_.clear();
  EXPECT_EQ(Init("sensor_tracker:\n  vidor_imu_calibration:\n    gyro_bias: [0, 0, 0]\n    accel_bias: [0, 0, 0]\n"), 1);
  EXPECT_EQ(log_.countSubstring("] Didn't supply calibration configuration"), 1u) << log_.dump();
  EXPECT_EQ(log_.linesContaining("[critical] [").size(), 1u) << log_.dump();
  EXPECT_EQ(log_.countSubstring("Backtrace Start"), 1u);
  EXPECT_EQ(FeedImu(1'000'000, {0, 0, 0}, {0, 0, 9.8f}), 0);
  EXPECT_EQ(get_headpose(handle_, &ts, pose), 1);
  EXPECT_EQ(ts, -7);
  EXPECT_EQ(pose[3], 9.0f);

  // Malformed input of every kind ends in 1, never an exception.
  EXPECT_EQ(Init("{unbalanced: [1, 2"), 1);
  EXPECT_EQ(Init(std::string(kCalibration) + "sensor_tracker:\n  dof_mode: 4DOF\n"), 1);
  EXPECT_EQ(Init("vidor_imu_calibration:\n  gyro_bias: [1, 2]\n  accel_bias: [0, 0, 0]\n"), 1);
  EXPECT_EQ(Init("just text"), 1);
  EXPECT_EQ(Init(""), 1);
}

TEST_F(GeoHeadposeTest, RestingFrameGivesTheFixedRotationInTheClientFrame) {
  handle_ = create_headpose_tracker();
  log_.clear();
  ASSERT_EQ(Init(kCalibration), 0);
  EXPECT_EQ(log_.countSubstring("===> Initializing Headpose Tracking with:\n"), 1u);
  // The configured biases are removed: (0.1, 0.2, -0.3) from the accelerometer.
  ASSERT_EQ(FeedImu(1'000'000, {0.01f, 0.02f, -0.03f}, {0.1f, 0.2f, 9.8f - 0.3f}), 0);
  std::int64_t ts = 0;
  float pose[7] = {9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(get_headpose(handle_, &ts, pose), 0);
  EXPECT_EQ(ts, 1'000'000);
  EXPECT_EQ(pose[0], 0.0f);
  EXPECT_EQ(pose[1], 0.0f);
  EXPECT_EQ(pose[2], 0.0f);
  EXPECT_NEAR(pose[3], -0.7071068f, 1e-5f);
  EXPECT_NEAR(pose[4], 0.0f, 1e-5f);
  EXPECT_NEAR(pose[5], 0.0f, 1e-5f);
  EXPECT_NEAR(pose[6], 0.7071068f, 1e-5f);

  // Later frames: the time stamp follows the last one, the position stays zero.
  ASSERT_EQ(FeedImu(6'000'000, {0, 0, 0.5f}, {0, 0, 9.8f}), 0);
  ASSERT_EQ(get_headpose(handle_, &ts, pose), 0);
  EXPECT_EQ(ts, 6'000'000);
  EXPECT_EQ(pose[0] + pose[1] + pose[2], 0.0f);
  const float n = std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
  EXPECT_NEAR(n, 1.0f, 1e-5f);
}

// A turning head, with accelerations the norm gate refuses and gaps the filter skips: after every
// frame the export gives what the filter, the fixed output rotation and the pose conversion to the
// client's frame give when computed through a Pose.
TEST_F(GeoHeadposeTest, EveryFrameMatchesThePoseConversionOfTheFilter) {
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(kCalibration), 0);
  Ombrivance::Algorithms::Ahrs reference;
  reference.Initialize(YAML::Load("linear_accel_threshold_mpss: 0.98"));
  // The calibration section's biases, z turned into the filter's frame.
  const Eigen::Vector3f gyroBias(0.01f, 0.02f, -0.03f), accelBias(0.1f, 0.2f, -0.3f);
  const Eigen::Quaternionf output(0.70710677f, 0.70710677f, 0.0f, 0.0f);
  std::int64_t t = 1'000'000;
  for (int k = 0; k < 600; ++k) {
    t += k == 300 ? 40'000'000 : 5'000'000;  // one gap longer than the filter bridges
    const Eigen::Vector3f gyro(0.8f * std::sin(k / 17.0f), 0.5f * std::cos(k / 23.0f), 1.2f * std::sin(k / 31.0f));
    const Eigen::Quaternionf tilt(Eigen::AngleAxisf(0.02f * k, Eigen::Vector3f(1, 2, 0.5f).normalized()));
    Eigen::Vector3f accel = tilt * Eigen::Vector3f(0, 0, 9.8f);
    if (k % 50 == 25) accel *= 1.5f;  // a jolt the norm gate keeps out
    ASSERT_EQ(FeedImu(t, gyro, accel), 0);
    reference.UpdateGyro(t, gyro - gyroBias);
    reference.UpdateAccel(t, accel - accelBias);

    const Ombrivance::Geometry::Pose want = Ombrivance::Geometry::ConvertPoseUnityCv(
        Ombrivance::Geometry::Pose(Eigen::Vector3f::Zero(), output * reference.GetOrientation()));
    std::int64_t ts = 0;
    float pose[7];
    ASSERT_EQ(get_headpose(handle_, &ts, pose), 0);
    ASSERT_EQ(ts, t);
    const Eigen::Vector3f p = want.GetTranslation();
    const Eigen::Quaternionf q = want.GetQuaternion();
    const float expected[7] = {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()};
    for (int i = 0; i < 7; ++i) ASSERT_NEAR(pose[i], expected[i], 1e-6f) << "frame " << k << ", value " << i;
  }
}

// A head spun at random rates (up to 1.5 rad a frame, the accelerometer kept out by the norm gate)
// passes through orientations all over the sphere. Every answer is exactly the quaternion that the
// pose read-out gives for the converted pose, sign included: q and -q are one rotation, but a client
// filtering the stream sees a jump.
TEST_F(GeoHeadposeTest, EveryOrientationReadsOutExactlyAsTheConvertedPose) {
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(kCalibration), 0);
  Ombrivance::Algorithms::Ahrs reference;
  reference.Initialize(YAML::Load("linear_accel_threshold_mpss: 0.98"));
  const Eigen::Vector3f gyroBias(0.01f, 0.02f, -0.03f), accelBias(0.1f, 0.2f, -0.3f);
  const Eigen::Quaternionf output(0.70710677f, 0.70710677f, 0.0f, 0.0f);
  const Eigen::Vector3f still = Eigen::Vector3f::Zero();
  std::mt19937 rng(57);
  std::uniform_real_distribution<float> rate(-300.0f, 300.0f);
  std::int64_t t = 1'000'000;
  int mismatches = 0;
  int flips = 0;  // the same rotation, the other sign
  std::string first;
  for (int k = 0; k < 100'000; ++k) {
    t += 5'000'000;
    const Eigen::Vector3f gyro(rate(rng), rate(rng), rate(rng));
    ASSERT_EQ(FeedImu(t, gyro, still), 0);
    reference.UpdateGyro(t, gyro - gyroBias);
    reference.UpdateAccel(t, still - accelBias);
    const Ombrivance::Geometry::Pose want = Ombrivance::Geometry::ConvertPoseUnityCv(
        Ombrivance::Geometry::Pose(Eigen::Vector3f::Zero(), output * reference.GetOrientation()));
    const Eigen::Vector3f p = want.GetTranslation();
    const Eigen::Quaternionf q = want.GetQuaternion();
    const float expected[7] = {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()};
    std::int64_t ts = 0;
    float pose[7];
    ASSERT_EQ(get_headpose(handle_, &ts, pose), 0);
    if (!std::equal(pose, pose + 7, expected)) {
      flips += pose[3] * q.x() + pose[4] * q.y() + pose[5] * q.z() + pose[6] * q.w() < 0.0f;
      if (mismatches++ == 0) {
        std::ostringstream os;
        os.precision(9);
        os << "frame " << k << ": got";
        for (float v : pose) os << " " << v;
        os << ", want";
        for (float v : expected) os << " " << v;
        first = os.str();
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << first;
  EXPECT_EQ(flips, 0);
}

// One sample with a NaN or infinite component, then good frames: the sample is skipped with one
// warning and the pose stays what it is without that sample.
TEST_F(GeoHeadposeTest, NonFiniteSampleIsSkippedAndThePoseRecovers) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr int kBad = 10;
  // Frames 1 ms apart turning the head; `bad`, when given, replaces frame kBad.
  auto run = [&](const Eigen::Vector3f* badGyro, const Eigen::Vector3f* badAccel, bool* finiteAfterBad) {
    handle_ = create_headpose_tracker();
    EXPECT_EQ(Init(kCalibration), 0);
    const Eigen::Vector3f gyro(0.31f, -0.22f, 0.53f), accel(0.1f, 0.2f, 9.8f - 0.3f);
    Eigen::Vector4f q = Eigen::Vector4f::Zero();
    for (int i = 1; i <= kBad + 500; ++i) {
      const std::int64_t t = i * 1'000'000LL;
      if (i == kBad) {
        if (!badGyro) continue;  // the run without the sample
        EXPECT_EQ(FeedImu(t, *badGyro, *badAccel), 0);
        std::int64_t ts = 0;
        float pose[7];
        *finiteAfterBad = get_headpose(handle_, &ts, pose) == 0 && std::isfinite(pose[3]) &&
                          std::isfinite(pose[4]) && std::isfinite(pose[5]) && std::isfinite(pose[6]);
        continue;
      }
      EXPECT_EQ(FeedImu(t, gyro, accel), 0);
    }
    std::int64_t ts = 0;
    float pose[7] = {};
    EXPECT_EQ(get_headpose(handle_, &ts, pose), 0);
    EXPECT_EQ(ts, (kBad + 500) * 1'000'000LL);
    q = Eigen::Vector4f(pose[3], pose[4], pose[5], pose[6]);
    free_headpose_tracker(handle_);
    handle_ = nullptr;
    return q;
  };
  const Eigen::Vector4f clean = run(nullptr, nullptr, nullptr);
  ASSERT_TRUE(clean.allFinite());
  struct Case {
    const char* what;
    Eigen::Vector3f gyro, accel;
    const char* warning;
  };
  const Case cases[] = {
      {"NaN gyroscope", {kNaN, 0, 0}, {0.1f, 0.2f, 9.5f}, "Skipped a non-finite gyroscope sample (1 so far)"},
      {"infinite gyroscope", {0, kInf, 0}, {0.1f, 0.2f, 9.5f}, "Skipped a non-finite gyroscope sample (1 so far)"},
      {"NaN accelerometer", {0.31f, -0.22f, 0.53f}, {0, 0, kNaN}, "Skipped a non-finite accelerometer sample (1 so far)"},
  };
  for (const auto& c : cases) {
    log_.clear();
    bool finiteAfterBad = false;
    const Eigen::Vector4f q = run(&c.gyro, &c.accel, &finiteAfterBad);
    EXPECT_TRUE(finiteAfterBad) << c.what;
    ASSERT_TRUE(q.allFinite()) << c.what;
    const float angle = 2.0f * std::acos(std::min(1.0f, std::abs(q.dot(clean)))) * 180.0f / 3.14159265f;
    EXPECT_LT(angle, 0.1f) << c.what;
    const auto warned = log_.linesContaining(c.warning);
    ASSERT_EQ(warned.size(), 1u) << c.what << "\n" << log_.dump();
    EXPECT_EQ(warned[0].rfind("[warning] [", 0), 0u) << warned[0];
  }
}

TEST_F(GeoHeadposeTest, CalibrationFramesFollowTheDofMode) {
  const float acc[3] = {1, 2, 3}, gyro[3] = {0.1f, 0.2f, 0.3f};
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(kCalibration), 0);  // 3DOF from the defaults
  auto tracker = Impl(handle_).GetSensorTracker();
  EXPECT_EQ(tracker->GetDofMode(), Ombrivance::Defs::DOFMode::k3DOF);
  EXPECT_EQ(tracker->GetAccelBias(), Eigen::Vector3f(0.1f, 0.2f, -0.3f));
  EXPECT_EQ(tracker->GetGyroBias(), Eigen::Vector3f(0.01f, 0.02f, -0.03f));
  ASSERT_EQ(FeedCalibration(acc, gyro), 0);
  EXPECT_EQ(tracker->GetGyroBias(), Eigen::Vector3f(0.1f, -0.2f, 0.3f));
  EXPECT_EQ(tracker->GetAccelBias(), Eigen::Vector3f(0.1f, 0.2f, -0.3f));

  ASSERT_EQ(Init(std::string(kCalibration) + "sensor_tracker:\n  dof_mode: 6DOF\n"), 0);
  tracker = Impl(handle_).GetSensorTracker();
  ASSERT_EQ(FeedCalibration(acc, gyro), 0);
  EXPECT_EQ(tracker->GetAccelBias(), Eigen::Vector3f(1, 2, -3));
  EXPECT_EQ(tracker->GetGyroBias(), Eigen::Vector3f(0.1f, 0.2f, -0.3f));
}

TEST_F(GeoHeadposeTest, DumpHoldsTheMergedConfiguration) {
  const testsupport::TempDir temp("geo_headpose_dump");
  const auto& dir = temp.path();
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(std::string(kCalibration) + "dump_folder: \"Z:" + dir.string() + "\"\n"), 0);
  EXPECT_EQ(Impl(handle_).GetDumpFolder(), "Z:" + dir.string());
  std::ifstream in(dir / "headpose_tracking_config.yaml");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const YAML::Node dumped = YAML::Load(text.str());
  EXPECT_EQ(dumped["sensor_tracker"]["ahrs"]["linear_accel_threshold_mpss"].as<float>(), 0.98f);
  EXPECT_EQ(dumped["sensor_tracker"]["dof_mode"].as<std::string>(), "3DOF");
  EXPECT_EQ(dumped["sensor_tracker"]["vidor_imu_calibration"]["gyro_bias"][2].as<float>(), 0.03f);
  EXPECT_TRUE(dumped["on_device_config_path"].IsDefined());
  EXPECT_EQ(text.str().find('*'), std::string::npos);  // no alias, nothing masked
}

TEST_F(GeoHeadposeTest, ReinitialisingKeepsOnePairOfSubscriptions) {
  const std::size_t imu = HubPeek::Count(SensorType::kHeadsetIMU);
  const std::size_t calibration = HubPeek::Count(SensorType::kHeadsetIMUCalibration);
  handle_ = create_headpose_tracker();
  log_.clear();
  ASSERT_EQ(Init(kCalibration), 0);
  ASSERT_EQ(Init(kCalibration), 0);
  EXPECT_EQ(HubPeek::Count(SensorType::kHeadsetIMU), imu + 1);
  EXPECT_EQ(HubPeek::Count(SensorType::kHeadsetIMUCalibration), calibration + 1);
  EXPECT_EQ(log_.countSubstring("] Unregistering from kHeadsetIMU."), 1u) << log_.dump();
  EXPECT_EQ(log_.countSubstring("] Unregistering from kHeadsetIMUCalibration."), 1u) << log_.dump();
  EXPECT_TRUE(SensorHub::GetInstance().IsEnabled(SensorType::kHeadsetIMU));
  log_.clear();
  free_headpose_tracker(handle_);
  handle_ = nullptr;
  EXPECT_EQ(log_.count("[info] [free_headpose_tracker] Freeing Headpose tracking Instance"), 1u) << log_.dump();
  EXPECT_EQ(HubPeek::Count(SensorType::kHeadsetIMU), imu);
  EXPECT_EQ(HubPeek::Count(SensorType::kHeadsetIMUCalibration), calibration);
  EXPECT_EQ(log_.countSubstring("] Unregistering from kHeadsetIMU."), 1u) << log_.dump();
  EXPECT_EQ(log_.countSubstring("] Unregistering from kHeadsetIMUCalibration."), 1u) << log_.dump();

  log_.clear();
  free_headpose_tracker(nullptr);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[info] [free_headpose_tracker] Freeing Headpose tracking Instance"});
}

TEST_F(GeoHeadposeTest, FeedingWhileOthersAreReinitialisedAndFreed) {
  log_.detach();  // keep the churn's log lines out of the capture
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(kCalibration), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0}, read{0};
  std::thread feeder([&] {
    std::int64_t t = 1'000'000;
    while (!stop.load()) {
      t += 5'000'000;
      FeedImu(t, {0.01f, 0, 0}, {0, 0.1f, 9.8f});
      fed.fetch_add(1);
    }
  });
  std::thread reader([&] {
    std::int64_t ts;
    float pose[7];
    while (!stop.load()) {
      if (get_headpose(handle_, &ts, pose) == 0) read.fetch_add(1);
    }
  });
  for (int i = 0; i < 30; ++i) {
    HeadposeTrackerHandle* other = create_headpose_tracker();
    ASSERT_EQ(initialize_headpose_tracker(other, kCalibration), 0);
    ASSERT_EQ(initialize_headpose_tracker(other, kCalibration), 0);
    free_headpose_tracker(other);
  }
  // Both helper threads must have made progress before they stop (generous real guard).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((fed.load() < 100 || read.load() < 10) && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  stop.store(true);
  feeder.join();
  reader.join();
  EXPECT_GE(fed.load(), 100);
  EXPECT_GE(read.load(), 10);
}

// Two client threads feed IMU frames at once (one also sends calibration frames) while a third reads
// the pose, 200 rounds. Every read is a whole orientation (each feeder turns the head a radian a
// frame about its own axis, so a mix of two writes is no unit quaternion), and after each round's
// feeders are done the reader still gets answers: overlapping writes never leave it waiting.
TEST_F(GeoHeadposeTest, TwoFeedersNeverLeaveAReadWaitingOrTorn) {
  log_.detach();
  handle_ = create_headpose_tracker();
  ASSERT_EQ(Init(kCalibration), 0);
  ASSERT_EQ(FeedImu(1'000'000, {0, 0, 0}, {0, 0, 9.8f}), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::thread reader([&] {
    std::int64_t ts = 0;
    float pose[7];
    while (!stop.load()) {
      if (get_headpose(handle_, &ts, pose) != 0) continue;
      const float n = std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
      if (!(std::abs(n - 1.0f) < 1e-4f)) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  std::atomic<std::int64_t> clock{2'000'000};
  bool answered = true;
  int round = 0;
  for (; round < 200 && answered; ++round) {
    std::atomic<int> ready{0};
    auto feed = [&](Eigen::Vector3f gyro, bool calibrate) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      const float zero[3] = {0, 0, 0};
      for (int k = 0; k < 2000; ++k) {
        FeedImu(clock.fetch_add(1'000'000), gyro, {0, 0, 0});
        if (calibrate && k % 16 == 0) FeedCalibration(zero, zero);
      }
    };
    std::thread a(feed, Eigen::Vector3f(1500.0f, 0, 0), false);
    std::thread b(feed, Eigen::Vector3f(0, 1100.0f, 0), true);
    a.join();
    b.join();
    const long before = reads.load();
    answered = testsupport::Eventually([&] { return reads.load() >= before + 2; });
  }
  if (!answered) {
    ADD_FAILURE() << "get_headpose did not return after round " << round << " of two feeders";
    // The reader spins for good: it keeps the tracker, and the process ends it.
    reader.detach();
    handle_ = nullptr;
    return;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // The filter went on as one: a resting frame later still gives a unit orientation.
  ASSERT_EQ(FeedImu(clock.load(), {0, 0, 0}, {0, 0, 9.8f}), 0);
  std::int64_t ts = 0;
  float pose[7];
  ASSERT_EQ(get_headpose(handle_, &ts, pose), 0);
  EXPECT_EQ(ts, clock.load());
  EXPECT_NEAR(std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]), 1.0f, 1e-5f);
}
