// Hand tracking and keyboard tracking costs, each next to a plain baseline in the same run so
// that the ratio of the two is what matters, not the machine.
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_tracker.h"
#include "algorithms/head_tracking/ahrs/ahrs.h"
#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"
#include "config/default_config.h"
#include "logger/logger.h"

using namespace Ombrivance;

namespace {

constexpr int kHistory = 480;

// Baseline: every pair of a 480-entry history with the same square root and comparisons.
void BM_PairScanBaseline(benchmark::State& state) {
  std::vector<Algorithms::HandHistoryEntry> h;
  for (int i = 0; i < kHistory; ++i) h.push_back({100.0f + 0.3f * i, 300.0f + 0.01f * i, 0.01 * i});
  for (auto _ : state) {
    float best = 0, maxDx = 0;
    for (int i = 0; i < kHistory; ++i) {
      for (int j = i + 1; j < kHistory; ++j) {
        const double dt = h[j].t - h[i].t;
        const float dx = h[j].x - h[i].x, dy = h[j].y - h[i].y;
        if (std::fabs(dy) >= std::fabs(dx)) continue;
        const float speed = static_cast<float>(std::sqrt(dx * dx + dy * dy) / dt);
        if (speed > best) best = speed;
        if (std::fabs(dx) > maxDx) maxDx = std::fabs(dx);
      }
    }
    benchmark::DoNotOptimize(best);
    benchmark::DoNotOptimize(maxDx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairScanBaseline);

// One accepted detection with a full history; the thresholds keep it from ever swiping.
void BM_HandTrackerUpdateFullHistory(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  YAML::Node config = Config::GetDefaultConfig("hand_tracker_config.yaml");
  config["speed_thresh"] = 1e9;
  config["min_dt"] = 0.0;
  config["max_dist"] = 1e6;
  config["max_time_lost"] = 1e9;
  Algorithms::HandTracker tracker;
  tracker.Initialize(config);
  double t = 1.0;
  int i = 0;
  auto detection = [&] {
    Algorithms::HandDetection d;
    d.x = 100.0f + static_cast<float>(i % 300);
    d.y = 300.0f;
    ++i;
    return std::vector<Algorithms::HandDetection>{d};
  };
  for (int k = 0; k < kHistory; ++k) tracker.Update(detection(), t += 0.01);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.Update(detection(), t += 0.01));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandTrackerUpdateFullHistory);

// Baseline: the attitude filter alone, one gyroscope and one accelerometer sample.
void BM_AhrsAloneBaseline(benchmark::State& state) {
  Algorithms::Ahrs ahrs;
  ahrs.Initialize(YAML::Load("linear_accel_threshold_mpss: 0.98"));
  std::int64_t t = 0;
  for (auto _ : state) {
    t += 5'000'000;
    ahrs.UpdateGyro(t, Eigen::Vector3f(0.01f, 0.02f, -0.01f));
    ahrs.UpdateAccel(t, Eigen::Vector3f(0.1f, 0.0f, 9.8f));
    benchmark::DoNotOptimize(ahrs.GetOrientation());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AhrsAloneBaseline);

// The keyboard tracker's two sample callbacks, yaw calibrated so that world accelerations flow.
void BM_KeyboardTrackerSamples(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  YAML::Node config = Config::GetDefaultConfig("keyboard_tracking_config.yaml");
  config["keyboard_model"] = YAML::Load("type: DVT");
  config.remove("keyboard_calibration_path");
  auto tracker = std::make_shared<KeyboardTracking::SensorTracker>();
  tracker->Initialize(config);
  tracker->SetYawFromDirection({0, 0, 1});
  Sensors::GyroscopeUncalibratedSample g;
  g.x = 0.01f;
  g.y = 0.02f;
  g.z = -0.01f;
  Sensors::AccelerometerUncalibratedSample a;
  a.x = 0.1f;
  a.z = 9.8f;
  std::int64_t t = 0;
  for (auto _ : state) {
    t += 5'000'000;
    g.original_timestamp_ns = t;
    a.original_timestamp_ns = t;
    tracker->OnGyroscopeSample(g);
    tracker->OnAccelerometerSample(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyboardTrackerSamples);

}  // namespace

BENCHMARK_MAIN();
