// Inference costs, each next to a plain baseline in the same run so that the ratio is what
// matters, not the machine: input preparation against one conversion and three copies, the box
// and pose decoders against one plain pass over the same tensor, and each runner's Infer against
// a bare OpenCV forward pass of the same model. The models are the tests' (build/tests/models).
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include "dnn_framework/onnx/onnx_model_runner.h"
#include "dnn_framework/openvino/openvino_model_runner.h"
#include "dnn_framework/yolov8/utils/utils.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/system_utils/system_utils.h"

using namespace Ombrivance;

namespace {

cv::Mat Grey() {
  cv::Mat m(640, 480, CV_8UC1);
  cv::randu(m, 0, 256);
  return m;
}

void BM_PrepareInputBaseline(benchmark::State& state) {
  const cv::Mat image = Grey();
  std::vector<float> span(921600);
  const std::size_t p = 640 * 480;
  cv::Mat f;
  for (auto _ : state) {
    image.convertTo(f, CV_32F, 1.0 / 255.0);
    for (int c = 0; c < 3; ++c) std::memcpy(span.data() + c * p, f.ptr<float>(), p * sizeof(float));
    benchmark::DoNotOptimize(span.data());
  }
}
BENCHMARK(BM_PrepareInputBaseline);

void BM_PrepareInputForYoloV8NCHW(benchmark::State& state) {
  const cv::Mat image = Grey();
  std::vector<float> span(921600);
  for (auto _ : state) {
    YoloV8Utils::PrepareInputForYoloV8NCHW(image, span);
    benchmark::DoNotOptimize(span.data());
  }
}
BENCHMARK(BM_PrepareInputForYoloV8NCHW);

// A tensor of `features` x 6300 anchors with a few confident anchors.
std::vector<float> Output(std::size_t features) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 0.3f);
  std::vector<float> v(features * 6300);
  for (auto& x : v) x = u(rng);
  for (std::size_t a = 0; a < 6300; a += 300) {
    v[a] = 100.0f + static_cast<float>(a % 200);
    v[6300 + a] = 100.0f;
    v[2 * 6300 + a] = v[3 * 6300 + a] = 20.0f;
    v[4 * 6300 + a] = 0.9f;
  }
  return v;
}

void PlainPass(benchmark::State& state, std::size_t features) {
  const std::vector<float> v = Output(features);
  for (auto _ : state) {
    float best = 0.0f;
    for (std::size_t a = 0; a < 6300; ++a)
      for (std::size_t f = 4; f < features; ++f) best = std::max(best, v[f * 6300 + a]);
    benchmark::DoNotOptimize(best);
  }
}

void BM_DecodeDetectionBaseline(benchmark::State& state) { PlainPass(state, 6); }
BENCHMARK(BM_DecodeDetectionBaseline);

void BM_DecodeDetectionOutput(benchmark::State& state) {
  const std::vector<float> v = Output(6);
  YoloV8Utils::Config c = YoloV8Utils::ZeroConfig();
  c.output_channels = 6;
  c.num_outputs = 6300;
  c.width = 480;
  c.height = 640;
  c.confidence_threshold = 0.5f;
  c.iou_threshold = 0.5f;
  for (auto _ : state) benchmark::DoNotOptimize(Dnn::DecodeDetectionOutput(v, c, true));
}
BENCHMARK(BM_DecodeDetectionOutput);

constexpr std::size_t kPoseFeatures = 4 + 1 + 3 * 21;

void BM_DecodePoseBaseline(benchmark::State& state) { PlainPass(state, kPoseFeatures); }
BENCHMARK(BM_DecodePoseBaseline);

void BM_DecodePoseDetections(benchmark::State& state) {
  // The decoder takes anchors as rows.
  const std::vector<float> columns = Output(kPoseFeatures);
  std::vector<float> rows(columns.size());
  for (std::size_t f = 0; f < kPoseFeatures; ++f)
    for (std::size_t a = 0; a < 6300; ++a) rows[a * kPoseFeatures + f] = columns[f * 6300 + a];
  YoloV8Utils::Config c = YoloV8Utils::ZeroConfig();
  c.num_outputs = 6300;
  c.width = 480;
  c.height = 640;
  c.num_classes = 1;
  c.num_keypoints = 21;
  c.confidence_threshold = 0.5f;
  c.iou_threshold = 0.5f;
  for (auto _ : state) benchmark::DoNotOptimize(YoloV8Utils::DecodePoseDetections(rows, 1280, 960, c));
}
BENCHMARK(BM_DecodePoseDetections);

std::string ModelBase(const std::string& stem) {
  const std::string exe = Utils::GetDllPath();
  return exe.substr(0, exe.find_last_of("\\/")) + "\\..\\tests\\models\\" + stem;
}

void BM_NetForwardBaseline(benchmark::State& state) {
  std::ifstream in(Utils::NativePathOf(ModelBase("pose640") + ".onnx"), std::ios::binary);
  std::vector<uchar> bytes(std::istreambuf_iterator<char>(in), {});
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes);
  std::vector<float> input(921600, 0.5f);
  const int dims[] = {1, 3, 640, 480};
  for (auto _ : state) {
    net.setInput(cv::Mat(4, dims, CV_32F, input.data()), "images");
    benchmark::DoNotOptimize(net.forward("output0"));
  }
}
BENCHMARK(BM_NetForwardBaseline);

void BM_OnnxRunnerInfer(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  Dnn::OnnxModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("pose640") + ".onnx";
  n["is_encrypted"] = false;
  n["execution_provider"] = "CPU";
  if (!runner.Initialize(n)) {
    state.SkipWithError("no test model");
    return;
  }
  const std::vector<float> input(921600, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(runner.Infer(input));
}
BENCHMARK(BM_OnnxRunnerInfer);

void BM_OpenVinoRunnerInfer(benchmark::State& state) {
  Logger::GetInstance().SetLevel(spdlog::level::off);
  Dnn::OpenVinoModelRunner runner;
  YAML::Node n;
  n["model_path"] = ModelBase("pose640") + ".xml";
  n["device"] = "GPU";
  if (!runner.Initialize(n)) {
    state.SkipWithError("no test model");
    return;
  }
  const std::vector<float> input(921600, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(runner.Infer(input));
}
BENCHMARK(BM_OpenVinoRunnerInfer);

}  // namespace
