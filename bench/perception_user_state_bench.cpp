// Per-frame and per-pose costs of human detection and the user-state path, each next to a plain
// baseline in the same run (reported as counters; the ratio is what matters, not the machine):
// a human-detection frame for 1 and 6 people against the person model's DetectPoses alone, the
// head-pose path (location-based estimator and on-the-go test) against a bare SummingRingBuffer
// push, and the IMU-based estimator's head pose with 300 Hz IMU frames against its axis filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "algorithms/human_detection/impl/human_detection.h"
#include "algorithms/user_state_detection/impl/otg_detector.h"
#include "algorithms/velocity_estimation/imu_based_velocity_estimator.h"
#include "algorithms/velocity_estimation/location_based_velocity_estimator.h"
#include "algorithms/velocity_estimation/summing_ring_buffer.h"
#include "bench_ratio.h"
#include "config/default_config.h"
#include "dnn_framework/yolov8/openvino/yolov8_pose.h"
#include "logger/logger.h"
#include "utils/system_utils/system_utils.h"

using namespace Ombrivance;
using Algorithms::VelocityEstimation::IirFilter;
using Algorithms::VelocityEstimation::IMUBasedVelocityEstimator;
using Algorithms::VelocityEstimation::LocationBasedVelocityEstimator;
using Algorithms::VelocityEstimation::SummingRingBuffer;

namespace {

using bench::ReportRatio;

void QuietLogs() { Logger::GetInstance().SetLevel(spdlog::level::err); }

std::string ModelBase(const std::string& stem) {
  const std::string exe = Utils::GetDllPath();
  return exe.substr(0, exe.find_last_of("\\/")) + "\\..\\tests\\models\\" + stem;
}

// The one-person test model, its person repeated across the image `people` times.
class CrowdModel : public Dnn::IYoloV8PoseInterface {
 public:
  explicit CrowdModel(int people) : people_(people) {}
  bool Initialize(const YAML::Node& node) override { return model_.Initialize(node); }
  std::vector<float> Infer(const std::vector<float>& v) override { return model_.Infer(v); }
  std::vector<PoseResult> DetectPoses(const std::vector<cv::Mat>& images, std::uint64_t t) override {
    std::vector<PoseResult> out = model_.DetectPoses(images, t);
    if (out.empty() || out[0].detections.empty()) return out;
    const PoseResult one = out[0];
    for (int i = 1; i < people_; ++i) {
      PoseResult shifted = one;
      const float dx = 60.0f * static_cast<float>(i) - 150.0f;
      shifted.detections[0].box.x += dx;
      for (auto& k : shifted.keypoints[0]) k.x += dx;
      out[0].detections.push_back(shifted.detections[0]);
      out[0].keypoints.push_back(shifted.keypoints[0]);
    }
    return out;
  }

 private:
  Dnn::Yolov8PoseOpenVino model_;
  int people_;
};

YAML::Node HumanConfig() {
  const std::string person = ModelBase("person");
  YAML::Node n = YAML::Load(
      "debug: false\nnative_library_dir: /lib\n"
      "human_detector_yolov8: {num_classes: 1, num_keypoints: 17}\n"
      "vidor_camera_calibration:\n"
      "  left_cam_calibration: &cam\n"
      "    extrinsics_matrix: [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n"
      "    intrinsics_k_matrix: [[400, 0, 240], [0, 400, 320], [0, 0, 1]]\n"
      "    instrinsics_distortion_array: [0, 0, 0, 0, 0]\n"
      "    width: 480\n    height: 640\n    projection_model: pinhole\n"
      "  right_cam_calibration: *cam\n");
  n["dump_folder"] = "Z:" + (std::filesystem::temp_directory_path() / "human_detection_bench").string();
  n["human_detector_yolov8"]["openvino_config"]["model_path"] = person + ".xml";
  n["human_detector_yolov8"]["openvino_config"]["weights_path"] = person + ".bin";
  n["human_detector_yolov8"]["openvino_config"]["device"] = "GPU";
  n["human_detector_yolov8"]["openvino_config"]["is_encrypted"] = false;
  return n;
}

void BM_HumanDetectionFrame(benchmark::State& state) {
  QuietLogs();
  const int people = static_cast<int>(state.range(0));
  Algorithms::HumanDetection detector([people] { return std::make_unique<CrowdModel>(people); });
  if (!detector.Initialize(HumanConfig())) {
    state.SkipWithError("no test model");
    return;
  }
  CrowdModel alone(1);
  YAML::Node block = HumanConfig()["human_detector_yolov8"];
  block["log_dir_path"] = "logs";
  block["confidence_threshold"] = 0.5;
  block["iou_threshold"] = 0.45;
  alone.Initialize(block);
  ProcessingPipeline::CVData data;
  data.left_image = cv::Mat(640, 480, CV_8UC1, cv::Scalar(40));
  std::uint64_t t = 1'000'000'000;
  auto frame = [&] {
    data.timestamp_ns = (t += 33'000'000);
    detector.HandleCVData(data);
  };
  for (auto _ : state) frame();
  ReportRatio(state, frame, [&] { benchmark::DoNotOptimize(alone.DetectPoses({data.left_image.clone()}, t)); },
              "detectPosesNs", 50);
}
BENCHMARK(BM_HumanDetectionFrame)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_HeadposePath(benchmark::State& state) {
  QuietLogs();
  const YAML::Node config = Config::GetDefaultConfig("user_state_detection_config.yaml");
  LocationBasedVelocityEstimator estimator;
  estimator.Initialize(config["velocity_estimator"]);
  Algorithms::UserStateDetection::OTGDetector otg;
  otg.Initialize(config["otg_detector"]);
  SummingRingBuffer<float> bare(150, 0.0f);
  Sensors::HeadposeFrame frame;
  std::int64_t t = 0;
  float x = 0.0f;
  auto pose = [&] {
    frame.timestamp_ns = (t += 34'000'000);
    frame.pose.SetTranslation(Eigen::Vector3f(x += 0.04f, 0.0f, 0.0f));
    estimator.UpdateHeadpose(frame);
    otg.Update(estimator.GetVelocity());
    benchmark::DoNotOptimize(otg.IsOnTheGo());
  };
  for (auto _ : state) pose();
  ReportRatio(state, pose, [&] {
    bare.Push(x);
    benchmark::DoNotOptimize(bare.Sum());
  }, "ringPushNs", 10'000);
}
BENCHMARK(BM_HeadposePath);

void BM_ImuHeadpose(benchmark::State& state) {
  QuietLogs();
  const YAML::Node section = Config::GetDefaultConfig("user_state_detection_config.yaml")["lowpass_velocity_estimator"];
  IMUBasedVelocityEstimator estimator;
  estimator.Initialize(section);
  std::array<IirFilter, 3> filters;
  for (auto& f : filters) f.Reset(estimator.GetConfig().A, estimator.GetConfig().B);
  constexpr std::int64_t kImuPeriod = 3'333'333;  // 300 Hz, ten per head pose
  std::int64_t t = 0;
  Sensors::HeadposeFrame pose;
  Sensors::HeadsetImuFrameCalibrated imu;
  imu.accelerometer = {0.3f, -9.8f, 0.1f};
  imu.gyroscope = {0.01f, 0.02f, 0.0f};
  auto headpose = [&] {
    for (int i = 0; i < 10; ++i) {
      imu.timestamp_ns = (t += kImuPeriod);
      estimator.UpdateImu(imu);
    }
    pose.timestamp_ns = t;
    estimator.UpdateHeadpose(pose);
    benchmark::DoNotOptimize(estimator.GetVelocity());
  };
  for (auto _ : state) headpose();
  double u = 0.1;
  ReportRatio(state, headpose, [&] {
    for (int i = 0; i < 10; ++i)
      for (auto& f : filters) benchmark::DoNotOptimize(u = f.Step(u));
  }, "axisFiltersNs", 10'000);
}
BENCHMARK(BM_ImuHeadpose);

}  // namespace
