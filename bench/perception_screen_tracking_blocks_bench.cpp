// Per-frame costs of screen tracking's pose and track blocks, each next to a plain baseline in the
// same run (reported as counters; the ratio is what matters, not the machine): PnP against a bare
// cv::solvePnP on the same 30 points, known-rotation RANSAC against its own linear solve, and a
// tracker frame (Update and Predict) against the assignment of the same cost matrix alone, and a
// tracker frame that projects every track's outline into both cameras against that assignment plus
// the tracks' count of bare Kalman predict/updates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <yaml-cpp/yaml.h>

#include "algorithms/multi_object_tracker/kalman_position_filter.h"
#include "algorithms/multi_object_tracker/multi_object_tracker.h"
#include "config/default_config.h"
#include "geometry/calibration/cam_calibration/pinhole_calibration.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "localization/pnp/pnp.h"
#include "localization/rotation_localization/rotation_based_localization.h"
#include "logger/logger.h"
#include "math/utils/math_utils.h"
#include "models/screen/screen_model.h"
#include "bench_ratio.h"

using namespace Ombrivance;

namespace {

using bench::ReportRatio;

std::shared_ptr<Geometry::PinholeCalibration> Camera() {
  Eigen::Matrix3f k;
  k << 500.0f, 0.0f, 320.0f, 0.0f, 500.0f, 240.0f, 0.0f, 0.0f, 1.0f;
  return std::make_shared<Geometry::PinholeCalibration>(k, std::vector<float>(5, 0.0f), 640, 480);
}

// The pattern screen at 60 cm, turned a little, and its exact pixels.
struct ScreenView {
  std::vector<Eigen::Vector3f> model;
  std::vector<Eigen::Vector2f> image;
  Geometry::Pose pose = Geometry::Pose::Identity();
  ScreenView() {
    Models::PatternScreen screen(0.312f, 0.195f);
    screen.ComputeKeypoints();
    model = screen.GetKeypoints();
    pose = Geometry::Pose(Eigen::Vector3f(0.02f, -0.01f, 0.6f),
                          Eigen::Quaternionf(Eigen::AngleAxisf(0.2f, Eigen::Vector3f(0.3f, 1.0f, 0.2f).normalized())));
    for (const auto& x : model) {
      const Eigen::Vector3f c = pose.GetRotation() * x + pose.GetTranslation();
      image.emplace_back(500.0f * c.x() / c.z() + 320.0f, 500.0f * c.y() / c.z() + 240.0f);
    }
  }
};

void QuietLogs() { Logger::GetInstance().SetLevel(spdlog::level::err); }

void BenchPnP(benchmark::State& state, bool ransac) {
  QuietLogs();
  const ScreenView view;
  YAML::Node section = YAML::Clone(Config::GetDefaultConfig("screen_tracking_config.yaml")["pose_estimation"]["pnp"]);
  section["use_ransac"] = ransac;
  Geometry::PnP pnp;
  pnp.Initialize(Camera(), section);
  std::vector<int> inliers;
  auto measured = [&] { benchmark::DoNotOptimize(pnp.EstimatePose(view.model, view.image, std::nullopt, inliers)); };
  for (auto _ : state) measured();
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (const auto& x : view.model) object.emplace_back(x.x(), x.y(), x.z());
  for (const auto& p : view.image) image.emplace_back(p.x(), p.y());
  const cv::Mat k = Camera()->GetCvIntrinsics();
  ReportRatio(state, measured,
              [&] {
                cv::Mat rvec, tvec;
                benchmark::DoNotOptimize(cv::solvePnP(object, image, k, cv::Mat(), rvec, tvec));
              },
              "solvePnPNs");
}

void BM_PnPRansacScreenDocument(benchmark::State& state) { BenchPnP(state, true); }
BENCHMARK(BM_PnPRansacScreenDocument)->Unit(benchmark::kMicrosecond);

void BM_PnPPlain(benchmark::State& state) { BenchPnP(state, false); }
BENCHMARK(BM_PnPPlain)->Unit(benchmark::kMicrosecond);

void BM_RotationBasedRansac30(benchmark::State& state) {
  QuietLogs();
  const ScreenView view;
  const YAML::Node section = Config::GetDefaultConfig("keyboard_tracking_config.yaml")["pose_estimation"]
                                                     ["rotation_based_pose_estimation"];  // 30 iterations
  Geometry::RotationBasedLocalization ransac, linear;
  ransac.Initialize(Camera(), section);
  linear.Initialize(Camera(), YAML::Load("{optimization_type: linear_regression}"));
  const std::optional<Geometry::Pose> prior = view.pose;
  std::vector<int> inliers;
  auto measured = [&] { benchmark::DoNotOptimize(ransac.EstimatePose(view.model, view.image, prior, inliers)); };
  for (auto _ : state) measured();
  ReportRatio(state, measured, [&] { benchmark::DoNotOptimize(linear.EstimatePose(view.model, view.image, prior, inliers)); },
              "linearRegressionNs");
}
BENCHMARK(BM_RotationBasedRansac30)->Unit(benchmark::kMicrosecond);

// n tracks followed by n slightly moving localizations per frame.
void BM_TrackerFrame(benchmark::State& state) {
  QuietLogs();
  const auto n = static_cast<int>(state.range(0));
  const auto params = Config::GetDefaultConfig("screen_tracking_config.yaml")["multi_object_tracker"]
                          .as<Algorithms::MultiObjectTracker::Params>();
  Algorithms::MultiObjectTracker tracker;
  tracker.Initialize(params, nullptr, nullptr, nullptr);
  std::vector<Geometry::ObjectLocalization> frame(static_cast<std::size_t>(n));
  std::uint64_t t = 1'000'000'000;
  std::int64_t step = 0;
  auto fill = [&] {
    for (int i = 0; i < n; ++i) {
      const float jitter = 0.002f * std::sin(0.1f * static_cast<float>(step + i));
      frame[static_cast<std::size_t>(i)].pose = Geometry::Pose(Eigen::Vector3f(1.0f * static_cast<float>(i) + jitter, 0.0f, 1.0f),
                                                               Eigen::Matrix3f::Identity());
      frame[static_cast<std::size_t>(i)].timestamp_ns = t;
      frame[static_cast<std::size_t>(i)].score = 0.95f;
    }
  };
  auto measured = [&] {
    t += 33'000'000;
    ++step;
    fill();
    tracker.Predict(t);
    benchmark::DoNotOptimize(tracker.Update(frame, {}, {}, Eigen::Quaternionf::Identity(), Geometry::Pose::Identity(), false));
  };
  for (int i = 0; i < 10; ++i) measured();  // tracks confirmed before timing
  for (auto _ : state) measured();
  // The same cost matrix, assigned alone.
  Eigen::MatrixXf a(3, n), b(3, n);
  const auto tracks = tracker.GetTracks();
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3f p = tracks[static_cast<std::size_t>(i)].GetPosition();
    const Eigen::Vector3f q = frame[static_cast<std::size_t>(i)].pose.GetTranslation();
    for (int r = 0; r < 3; ++r) {
      a(r, i) = p(r);
      b(r, i) = q(r);
    }
  }
  const Eigen::MatrixXf cost = Math::Utils::CapValues(Math::Utils::ComputeDistanceMatrix(a, b), params.max_distance);
  ReportRatio(state, measured, [&] { benchmark::DoNotOptimize(Math::Utils::SolveMunkers(cost)); }, "solveMunkersNs");
  state.counters["tracks"] = static_cast<double>(tracks.size());
}
BENCHMARK(BM_TrackerFrame)->Arg(1)->Arg(5)->Arg(10);

// A constant-velocity Kalman filter of a 3D point in fixed-size matrices: the least a track's filter costs.
struct BareKalman {
  using Matrix6 = Eigen::Matrix<float, 6, 6>;
  Eigen::Matrix<float, 6, 1> x = Eigen::Matrix<float, 6, 1>::Zero();
  Matrix6 p = Matrix6::Identity();
  void Predict(float dt) {
    Matrix6 f = Matrix6::Identity();
    f.topRightCorner<3, 3>() = Eigen::Matrix3f::Identity() * dt;
    x = f * x;
    p = f * p * f.transpose() + Matrix6::Identity() * 1e-4f;
  }
  void Update(const Eigen::Vector3f& z) {
    const Eigen::Matrix3f s = p.topLeftCorner<3, 3>() + Eigen::Matrix3f::Identity() * 4e-8f;
    const Eigen::Matrix<float, 6, 3> k = p.leftCols<3>() * s.inverse();
    x += k * (z - x.head<3>());
    p -= k * p.topRows<3>();
  }
};

// Rounds alternating the measured step and its baseline, `calls` calls each, the two in turn going
// first, so a burst of load hits both: the counters of ReportRatio, with the median of the rounds'
// ratios as the ratio and the ratio of the totals beside it.
template <class Measured, class Baseline>
void ReportAlternatingRatio(benchmark::State& state, Measured&& measured, Baseline&& baseline,
                            const char* baselineName, int rounds = 25, std::int64_t calls = 200) {
  double measuredTotal = 0.0, baseTotal = 0.0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double cost, base;
    if (r % 2 == 0) {
      cost = bench::NanosPerCall(calls, measured);
      base = bench::NanosPerCall(calls, baseline);
    } else {
      base = bench::NanosPerCall(calls, baseline);
      cost = bench::NanosPerCall(calls, measured);
    }
    measuredTotal += cost;
    baseTotal += base;
    ratios.push_back(cost / std::max(base, 0.001));
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  state.counters[baselineName] = baseTotal / rounds;
  state.counters["measuredNs"] = measuredTotal / rounds;
  state.counters["ratio"] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["ratio_of_totals"] = measuredTotal / std::max(baseTotal, 0.001);
  state.SetItemsProcessed(state.iterations());
}

// n screens spread before a turned head, seen by the default stereo rig: each frame every track's
// outline is projected into both cameras, and one track in turn goes without a localization but is
// spared by the detection box over its outline. The frames' localizations and head poses are made
// before timing, so only the tracker's Predict and Update are timed.
void BM_TrackerFrameProjected(benchmark::State& state) {
  QuietLogs();
  const auto n = static_cast<int>(state.range(0));
  const auto params = Config::GetDefaultConfig("screen_tracking_config.yaml")["multi_object_tracker"]
                          .as<Algorithms::MultiObjectTracker::Params>();
  const auto calibration = Geometry::GetDefaultVidorCameraCalibration();
  auto screen = std::make_shared<Models::PatternScreen>(0.312f, 0.195f);
  screen->ComputeKeypoints();
  Algorithms::MultiObjectTracker tracker;
  tracker.Initialize(params, calibration, screen, nullptr);
  const Eigen::Quaternionf rotation(Eigen::AngleAxisf(0.25f, Eigen::Vector3f(0.2f, 1.0f, 0.1f).normalized()));
  // The head turns a little every frame, so each frame's rotation is new to the cameras.
  auto headAt = [](std::int64_t step) {
    const float angle = 0.05f + 0.001f * std::sin(0.3f * static_cast<float>(step));
    return Geometry::Pose(Eigen::Vector3f(0.01f, -0.02f, 0.03f),
                          Eigen::Quaternionf(Eigen::AngleAxisf(angle, Eigen::Vector3f(1.0f, 0.3f, 0.0f).normalized())));
  };
  const Geometry::Pose head = headAt(0);
  // Two rows, 0.5 m apart (beyond the merge distance), 1.5 m ahead.
  auto placeOf = [&](int i) {
    return Eigen::Vector3f(-0.75f + 0.5f * static_cast<float>(i % 4), i < 4 ? -0.25f : 0.25f, 1.5f);
  };
  std::vector<Algorithms::DetectionBox> leftBoxes, rightBoxes;
  for (int i = 0; i < n; ++i) {
    const Algorithms::ProjectedBoxes b = Algorithms::ComputeProjectedBoxes(
        Geometry::Pose(placeOf(i), rotation), head, *calibration, *screen, params.object_tracker_bbox_min_percent_in_frame);
    leftBoxes.push_back(b.left_box);
    rightBoxes.push_back(b.right_box);
  }
  // A frame of the sequence: the slightly moving localizations (all of them, or all but one) and
  // the head pose.
  struct FrameInput {
    std::vector<Geometry::ObjectLocalization> localizations;
    Geometry::Pose head = Geometry::Pose::Identity();
  };
  auto frameAt = [&](std::int64_t step, bool all) {
    FrameInput in;
    for (int i = 0; i < n; ++i) {
      if (!all && i == step % n) continue;
      const float jitter = 0.002f * std::sin(0.1f * static_cast<float>(step + i));
      Geometry::ObjectLocalization l;
      l.pose = Geometry::Pose(placeOf(i) + Eigen::Vector3f(jitter, 0.0f, 0.0f), rotation);
      l.score = 0.95f;
      in.localizations.push_back(l);
    }
    in.head = headAt(step);
    return in;
  };
  // The timed frames repeat a cycle of 8 x n, each one's time stamped as it is played.
  std::vector<FrameInput> cycle;
  for (std::int64_t s = 0; s < 8 * n; ++s) cycle.push_back(frameAt(s, false));
  std::uint64_t t = 1'000'000'000;
  std::size_t next = 0;
  auto play = [&](FrameInput& in) {
    t += 33'000'000;
    for (Geometry::ObjectLocalization& l : in.localizations) l.timestamp_ns = t;
    tracker.Predict(t);
    benchmark::DoNotOptimize(tracker.Update(in.localizations, leftBoxes, rightBoxes, rotation, in.head, false));
  };
  for (std::int64_t s = 0; s < 10; ++s) {  // tracks confirmed before timing
    FrameInput in = frameAt(s, true);
    play(in);
  }
  auto measured = [&] {
    play(cycle[next]);
    next = next + 1 == cycle.size() ? 0 : next + 1;
  };
  for (auto _ : state) measured();
  state.counters["tracks"] = static_cast<double>(tracker.GetTracks().size());

  // Baseline: the frame's cost matrix made and assigned alone, plus a bare fixed-size Kalman
  // predict and update (constant velocity, position measured) per track.
  Eigen::MatrixXf a(3, n), b(3, n);
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < 3; ++r) {
      a(r, i) = placeOf(i)(r);
      b(r, i) = placeOf(i)(r) + 0.001f;
    }
  }
  std::vector<BareKalman> filters(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) filters[static_cast<std::size_t>(i)].x.head<3>() = placeOf(i);
  ReportAlternatingRatio(state, measured,
                         [&] {
                           const Eigen::MatrixXf cost =
                               Math::Utils::CapValues(Math::Utils::ComputeDistanceMatrix(a, b), params.max_distance);
                           benchmark::DoNotOptimize(Math::Utils::SolveMunkers(cost));
                           for (int i = 0; i < n; ++i) {
                             BareKalman& f = filters[static_cast<std::size_t>(i)];
                             f.Predict(0.033f);
                             f.Update(placeOf(i));
                             benchmark::DoNotOptimize(f.x);
                           }
                         },
                         "assignmentAndKalmanNs");
}
BENCHMARK(BM_TrackerFrameProjected)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
