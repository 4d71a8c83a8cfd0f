// Head-pose and camera-model costs, each next to a plain baseline in the same run so that the
// ratio (reported as counters) is what matters, not the machine.
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"
#include "quorvane/perception.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"

using namespace Ombrivance;

namespace {

struct ImuSample {
  std::int64_t t;
  Eigen::Vector3f gyro;
  Eigen::Vector3f accel;
};

const std::vector<ImuSample>& Samples() {
  static const std::vector<ImuSample> samples = [] {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<ImuSample> s;
    for (int i = 0; i < 4096; ++i) {
      s.push_back({static_cast<std::int64_t>(i + 1) * 5'000'000,
                   {noise(rng), noise(rng), noise(rng)},
                   {noise(rng), noise(rng), 9.8f + noise(rng)}});
    }
    return s;
  }();
  return samples;
}

// Baseline: the bare quaternion product and normalisation per sample.
void BM_QuaternionProductBaseline(benchmark::State& state) {
  const auto& samples = Samples();
  Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
  std::size_t i = 0;
  for (auto _ : state) {
    const ImuSample& s = samples[i++ & 4095];
    const Eigen::Vector3f half = s.gyro * 0.0025f;
    q = q * Eigen::Quaternionf(1.0f, half.x(), half.y(), half.z());
    q.normalize();
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuaternionProductBaseline);

void BM_AhrsUpdateGyroAndAccel(benchmark::State& state) {
  const auto& samples = Samples();
  Algorithms::Ahrs ahrs;
  ahrs.Initialize(YAML::Load("linear_accel_threshold_mpss: 0.98"));
  std::size_t i = 0;
  std::int64_t base = 0;
  for (auto _ : state) {
    const ImuSample& s = samples[i & 4095];
    if ((++i & 4095) == 0) base += 4096LL * 5'000'000;
    ahrs.UpdateGyro(base + s.t, s.gyro);
    ahrs.UpdateAccel(base + s.t, s.accel);
    benchmark::DoNotOptimize(ahrs.GetOrientation());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AhrsUpdateGyroAndAccel);

// Baseline: a publish of the same frame to one empty subscriber.
void BM_PublishToEmptySubscriberBaseline(benchmark::State& state) {
  auto& hub = Sensors::SensorHub::GetInstance();
  auto sub = hub.RegisterCallbackToSensor<Sensors::HeadsetImuFrame>([](const Sensors::HeadsetImuFrame&) {});
  Sensors::HeadsetImuFrame frame;
  frame.accelerometer = {0, 0, 9.8f};
  for (auto _ : state) {
    frame.timestamp_ns += 5'000'000;
    hub.PublishSample(frame);
  }
  hub.UnregisterSensor(sub);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToEmptySubscriberBaseline);

// The sensor hub up and a head-pose tracker with an identity IMU calibration.
HeadposeTrackerHandle* IdentityCalibratedTracker() {
  initialize_sensor_hub();
  HeadposeTrackerHandle* tracker = create_headpose_tracker();
  initialize_headpose_tracker(tracker,
                              "vidor_imu_calibration:\n"
                              "  extrinsics_to_headpose: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]\n"
                              "  gyro_bias: [0, 0, 0]\n  accel_bias: [0, 0, 0]\n");
  return tracker;
}

void BM_UpdateHeadsetImuThroughHeadposeTracker(benchmark::State& state) {
  HeadposeTrackerHandle* tracker = IdentityCalibratedTracker();
  UnityFrameHeader header{0, 0, 0, 0};
  const float gyro[3] = {0.01f, 0.0f, 0.0f}, acc[3] = {0.0f, 0.1f, 9.8f};
  for (auto _ : state) {
    header.original_timestamp_ns += 5'000'000;
    benchmark::DoNotOptimize(update_headset_imu(&header, gyro, acc));
  }
  free_headpose_tracker(tracker);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateHeadsetImuThroughHeadposeTracker);

// A textbook Madgwick IMU update (gyro and accelerometer, beta 0.1) of q by one sample.
struct Madgwick {
  float q0 = 1.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
  void Update(const ImuSample& s);
  // One side's 256 samples of an alternating round, from sample j on.
  void Round(const std::vector<ImuSample>& samples, std::size_t& j) {
    for (int k = 0; k < 256; ++k) {
      Update(samples[j++ & 4095]);
      benchmark::DoNotOptimize(q0);
      benchmark::DoNotOptimize(q3);
    }
  }
};

// Baseline: the Madgwick update per sample.
void BM_MadgwickImuUpdateBaseline(benchmark::State& state) {
  const auto& samples = Samples();
  Madgwick m;
  std::size_t i = 0;
  for (auto _ : state) {
    m.Update(samples[i++ & 4095]);
    benchmark::DoNotOptimize(m.q0);
    benchmark::DoNotOptimize(m.q3);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MadgwickImuUpdateBaseline);

void Madgwick::Update(const ImuSample& s) {
  constexpr float beta = 0.1f, dt = 0.005f;
  {
    const float gx = s.gyro.x(), gy = s.gyro.y(), gz = s.gyro.z();
    float ax = s.accel.x(), ay = s.accel.y(), az = s.accel.z();
    float qd0 = 0.5f * (-q1 * gx - q2 * gy - q3 * gz);
    float qd1 = 0.5f * (q0 * gx + q2 * gz - q3 * gy);
    float qd2 = 0.5f * (q0 * gy - q1 * gz + q3 * gx);
    float qd3 = 0.5f * (q0 * gz + q1 * gy - q2 * gx);
    const float an = std::sqrt(ax * ax + ay * ay + az * az);
    if (an > 0.0f) {
      ax /= an;
      ay /= an;
      az /= an;
      const float f0 = 2 * (q1 * q3 - q0 * q2) - ax;
      const float f1 = 2 * (q0 * q1 + q2 * q3) - ay;
      const float f2 = 2 * (0.5f - q1 * q1 - q2 * q2) - az;
      float s0 = -2 * q2 * f0 + 2 * q1 * f1;
      float s1 = 2 * q3 * f0 + 2 * q0 * f1 - 4 * q1 * f2;
      float s2 = -2 * q0 * f0 + 2 * q3 * f1 - 4 * q2 * f2;
      float s3 = 2 * q1 * f0 + 2 * q2 * f1;
      const float sn = std::sqrt(s0 * s0 + s1 * s1 + s2 * s2 + s3 * s3);
      if (sn > 0.0f) {
        qd0 -= beta * s0 / sn;
        qd1 -= beta * s1 / sn;
        qd2 -= beta * s2 / sn;
        qd3 -= beta * s3 / sn;
      }
    }
    q0 += qd0 * dt;
    q1 += qd1 * dt;
    q2 += qd2 * dt;
    q3 += qd3 * dt;
    const float qn = std::sqrt(q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
    q0 /= qn;
    q1 /= qn;
    q2 /= qn;
    q3 /= qn;
  }
}

// The IMU path a client frame takes: the sample in, then the head pose out in the client's frame.
struct ImuPath {
  HeadposeTrackerHandle* tracker = IdentityCalibratedTracker();
  UnityFrameHeader header{0, 0, 0, 0};
  std::int64_t ts = 0;
  float pose[7] = {};
  ImuPath() = default;
  ImuPath(const ImuPath&) = delete;
  ImuPath& operator=(const ImuPath&) = delete;
  ~ImuPath() { free_headpose_tracker(tracker); }
  void Take(const ImuSample& s) {
    header.original_timestamp_ns += 5'000'000;
    benchmark::DoNotOptimize(update_headset_imu(&header, s.gyro.data(), s.accel.data()));
    benchmark::DoNotOptimize(get_headpose(tracker, &ts, pose));
    benchmark::DoNotOptimize(pose[6]);
  }
};

void BM_ImuPathEndingInGetHeadpose(benchmark::State& state) {
  ImuPath path;
  const auto& samples = Samples();
  std::size_t i = 0;
  for (auto _ : state) path.Take(samples[i++ & 4095]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuPathEndingInGetHeadpose);

// The IMU path (sample in, head pose out) and the bare Madgwick update alternate, 256 samples a
// side each round, so both are timed under the same conditions; the ratio is the path's cost.
void BM_ImuPathBesideMadgwick(benchmark::State& state) {
  const auto& samples = Samples();
  double path = 0, bare = 0;
  {
    ImuPath imu;
    Madgwick m;
    std::size_t i = 0, j = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < 256; ++k) imu.Take(samples[i++ & 4095]);
      const auto middle = std::chrono::steady_clock::now();
      m.Round(samples, j);
      const auto end = std::chrono::steady_clock::now();
      path += std::chrono::duration<double, std::nano>(middle - start).count();
      bare += std::chrono::duration<double, std::nano>(end - middle).count();
    }
  }
  const double samplesTimed = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)) * 256;
  state.counters["path_ns"] = path / samplesTimed;
  state.counters["madgwick_ns"] = bare / samplesTimed;
  state.counters["vs_madgwick"] = path / std::max(bare, 1e-9);
}
BENCHMARK(BM_ImuPathBesideMadgwick);

// Where the path's time goes, in the same alternating rounds: the sample in alone, the head pose out
// alone (of the last sample), the filter alone, the bare Madgwick update. The path costs about the
// first two together: the read-out needs the filter's newest output and the next sample's filter
// step needs its own, so the two overlap only as far as the processor looks ahead: the path's
// ratio grows when the thread has less of its core (a virtual machine's busy host).
void BM_ImuPathPartsBesideMadgwick(benchmark::State& state) {
  const auto& samples = Samples();
  double in = 0, out = 0, filter = 0, bare = 0;
  {
    ImuPath imu;
    Madgwick m;
    Algorithms::Ahrs ahrs;
    ahrs.Initialize(YAML::Load("linear_accel_threshold_mpss: 0.98"));
    std::int64_t filterTime = 0;
    std::size_t i = 0, j = 0, k = 0;
    using Nanos = std::chrono::duration<double, std::nano>;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int n = 0; n < 256; ++n) {
        const ImuSample& s = samples[i++ & 4095];
        imu.header.original_timestamp_ns += 5'000'000;
        benchmark::DoNotOptimize(update_headset_imu(&imu.header, s.gyro.data(), s.accel.data()));
      }
      const auto t1 = std::chrono::steady_clock::now();
      for (int n = 0; n < 256; ++n) {
        benchmark::DoNotOptimize(get_headpose(imu.tracker, &imu.ts, imu.pose));
        benchmark::DoNotOptimize(imu.pose[6]);
      }
      const auto t2 = std::chrono::steady_clock::now();
      for (int n = 0; n < 256; ++n) {
        const ImuSample& s = samples[k++ & 4095];
        filterTime += 5'000'000;
        ahrs.Update(filterTime, s.gyro, s.accel);
        benchmark::DoNotOptimize(ahrs.GetOrientation());
      }
      const auto t3 = std::chrono::steady_clock::now();
      m.Round(samples, j);
      const auto t4 = std::chrono::steady_clock::now();
      in += Nanos(t1 - t0).count();
      out += Nanos(t2 - t1).count();
      filter += Nanos(t3 - t2).count();
      bare += Nanos(t4 - t3).count();
    }
  }
  const double samplesTimed = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)) * 256;
  state.counters["update_ns"] = in / samplesTimed;
  state.counters["get_headpose_ns"] = out / samplesTimed;
  state.counters["filter_ns"] = filter / samplesTimed;
  state.counters["madgwick_ns"] = bare / samplesTimed;
}
BENCHMARK(BM_ImuPathPartsBesideMadgwick);

std::vector<cv::Point3f> Points() {
  std::vector<cv::Point3f> p;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> xy(-0.6f, 0.6f), z(0.5f, 3.0f);
  for (int i = 0; i < 1000; ++i) {
    const float depth = z(rng);
    p.emplace_back(xy(rng) * depth, xy(rng) * depth, depth);
  }
  return p;
}

Eigen::Matrix3f Intrinsics() {
  Eigen::Matrix3f k;
  k << 240, 0, 320, 0, 240, 240, 0, 0, 1;
  return k;
}

// Baseline: OpenCV's pinhole projection of the same 1,000 points.
void BM_CvProjectPointsPinholeBaseline(benchmark::State& state) {
  const auto points = Points();
  cv::Mat k(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) k.at<float>(r, c) = Intrinsics()(r, c);
  const std::vector<float> d = {0.06f, -0.02f, 0.004f, 0.001f, 0};
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    cv::projectPoints(points, cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), k, d, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CvProjectPointsPinholeBaseline);

std::unique_ptr<Geometry::ICamCalibrationInterface> Fisheye624() {
  return Geometry::CamCalibrationFactory::CreateCameraCalibration(
      Geometry::ProjectionModel::kFisheye624, Intrinsics(),
      {0.02f, -0.01f, 0.003f, 0, 0, 0, 0.001f, -0.0005f, 0.0004f, 0, -0.0003f, 0}, 640, 480);
}

void BM_Fisheye624ProjectPoints(benchmark::State& state) {
  const auto points = Points();
  const auto camera = Fisheye624();
  const Geometry::Pose identity = Geometry::Pose::Identity();
  for (auto _ : state) {
    auto result = camera->ProjectPoints(points, identity, false);
    benchmark::DoNotOptimize(result.points.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Fisheye624ProjectPoints);

void BM_Fisheye624UndistortPoints(benchmark::State& state) {
  const auto camera = Fisheye624();
  const auto pixels = camera->ProjectPoints(Points(), Geometry::Pose::Identity(), false).points;
  const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
  for (auto _ : state) {
    auto result = camera->UndistortPoints(pixels, identity);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Fisheye624UndistortPoints);

}  // namespace

