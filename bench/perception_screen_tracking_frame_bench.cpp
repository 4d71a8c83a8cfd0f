// Screen tracking costs, each next to a baseline measured in the same run: one 640 x 480 frame
// through ScreenTracking::HandleCVData with the pattern test model (detection, radial filter,
// localization, tracker update, KPI row) against that model's DetectPoses alone, and a keypoints
// KPI row (cells, joining, the logger's write) against one fmt::format of the same 100 values.
// The models are the tests' (build/tests/models).
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "algorithms/kpi/kpi_records.h"
#include "algorithms/screen_tracking/impl/screen_tracking.h"
#include "dnn_framework/yolov8/yolov8_pose_factory.h"
#include "logger/logger.h"
#include "observability/kpi/kpi_logger.h"
#include "utils/system_utils/system_utils.h"
#include "w32/ctl/display.h"
#include "w32/ctl/infer.h"

using namespace Ombrivance;

namespace {

std::string ModelPath(const std::string& file) {
  const std::string exe = Utils::GetDllPath();
  return exe.substr(0, exe.find_last_of("\\/")) + "\\..\\tests\\models\\" + file;
}

// An OpenVINO GPU machine, quiet logs, KPI files in a scratch folder.
void Machine() {
  static const bool ready = [] {
    Logger::GetInstance().SetLevel(spdlog::level::off);
    w32::ctl::infer::SetDevices({"CPU", "GPU"});
    w32::ctl::display::AddAdapter({{0x1001, 0}, "Intel(R) Iris(R) Xe Graphics",
                                   "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01", 1});
    const auto dir = std::filesystem::temp_directory_path() / "screen-tracking-bench";
    std::filesystem::create_directories(dir);
    KpiLogger::GetInstance().SetDirectory("Z:" + dir.string());
    return true;
  }();
  (void)ready;
}

const char* kCamera =
    "{extrinsics_matrix: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
    "intrinsics_k_matrix: [[500, 0, 320], [0, 500, 240], [0, 0, 1]], "
    "instrinsics_distortion_array: [0, 0, 0, 0, 0], width: 640, height: 480, projection_model: pinhole}";

YAML::Node Runtime() {
  YAML::Node n;
  n["model_path"] = ModelPath("pattern.xml");
  n["is_encrypted"] = false;
  n["device"] = "GPU";
  return n;
}

ProcessingPipeline::CVData Frame(std::uint64_t ns) {
  ProcessingPipeline::CVData d;
  d.timestamp_ns = ns;
  d.left_image = cv::Mat(480, 640, CV_8UC1, cv::Scalar(90));
  return d;
}

void BM_DetectPosesBaseline(benchmark::State& state) {
  Machine();
  auto detector = Dnn::Yolov8PoseFactory::Instantiate();
  YAML::Node section = YAML::Load("{confidence_threshold: 0.8, iou_threshold: 0.45, num_classes: 1, num_keypoints: 30}");
  section["openvino_config"] = Runtime();
  section["log_dir_path"] = (std::filesystem::temp_directory_path() / "screen-tracking-bench").string();
  if (!detector->Initialize(section)) {
    state.SkipWithError("no pattern test model");
    return;
  }
  const cv::Mat image = Frame(0).left_image;
  std::uint64_t ns = 1;
  for (auto _ : state) benchmark::DoNotOptimize(detector->DetectPoses({image}, ns++));
}
BENCHMARK(BM_DetectPosesBaseline)->Unit(benchmark::kMillisecond);

void BM_HandleCVData(benchmark::State& state) {
  Machine();
  Algorithms::ScreenTracking tracker;
  YAML::Node config = YAML::Load(std::string("{debug: false, collect_kpi: true, screen_model: {screen_width_m: 0.312, "
                                             "screen_height_m: 0.195}, vidor_camera_calibration: {left_cam_calibration: ") +
                                 kCamera + ", right_cam_calibration: " + kCamera + "}}");
  config["dump_folder"] = (std::filesystem::temp_directory_path() / "screen-tracking-bench").string();
  config["openvino_config"] = Runtime();
  if (!tracker.Initialize(config)) {
    state.SkipWithError("no pattern test model");
    return;
  }
  // Frames a second apart, so every one passes the rate gate.
  std::uint64_t ns = 1'000'000'000ULL;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.HandleCVData(Frame(ns)));
    ns += 1'000'000'000ULL;
  }
}
BENCHMARK(BM_HandleCVData)->Unit(benchmark::kMillisecond);

KeypointsKPI Record() {
  KeypointsKPI r;
  r.video_name = "RealTime";
  r.unity_frame_id = 123456;
  r.original_timestamp_ns = 864000123456789ULL;
  r.box_left = 216.29f;
  r.box_top = 148.9f;
  r.box_width = 252.3f;
  r.box_height = 164.3f;
  r.detection_confidence = 0.9f;
  for (int i = 0; i < 30; ++i) r.keypoints.push_back({216.0f + 8.5f * i, 150.0f + 5.25f * i, 0.99f});
  return r;
}

void BM_KpiRowFormatBaseline(benchmark::State& state) {
  const KeypointsKPI r = Record();
  for (auto _ : state) {
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},{}", r.video_name, r.unity_frame_id,
                   r.original_timestamp_ns, "Side.Left", r.box_left, r.box_top, r.box_left + r.box_width,
                   r.box_top + r.box_height, r.detection_index, r.detection_confidence);
    for (const auto& k : r.keypoints) fmt::format_to(std::back_inserter(out), ",{:f},{:f},{:f}", k.x, k.y, k.confidence);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KpiRowFormatBaseline);

void BM_KeypointsKpiRowAndWrite(benchmark::State& state) {
  Machine();
  const KeypointsKPI r = Record();
  KpiLogger& logger = KpiLogger::GetInstance();
  logger.LogKeypointsKpi(r);  // the file and its header
  for (auto _ : state) logger.WriteRow(KPICollectionType::KeypointsKPICollection, r.ToCsvRow());
}
BENCHMARK(BM_KeypointsKpiRowAndWrite);

}  // namespace
