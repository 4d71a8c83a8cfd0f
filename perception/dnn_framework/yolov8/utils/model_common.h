// Steps the ONNX and OpenVINO variants of the YOLOv8 models share.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/onnx/onnx_model_runner.h"
#include "dnn_framework/yolov8/yolo_interfaces.h"
#include "logger/logger.h"

namespace Ombrivance::Dnn::YoloCommon {

// Decodes the five settings keys; false after "Failed to parse config: {}".
bool ParseSettings(const YAML::Node& node, YoloV8Utils::Config& out);

// Imposes "width"/"height" (480/640 when absent) on an ONNX runner's input and logs the result.
void ApplyOnnxInputSize(OnnxModelRunner& runner, const YAML::Node& node, YoloV8Utils::Config& config);

// The image at the model size (bilinear), or the image itself when it fits.
cv::Mat AtModelSize(const cv::Mat& image, const YoloV8Utils::Config& config);

// Index of the first "other" class, or the number of classes.
int OtherClassIndex(const std::vector<std::string>& names);

// The classification rule for one image's scores; nullopt means the size check failed.
std::optional<ClassificationResult> Classification(std::span<const float> scores, const std::vector<std::string>& names,
                                                   int other_index, float other_threshold, std::uint64_t timestamp);

// Refuses settings that would divide by zero.
void RequireBatch(const YoloV8Utils::Config& config, const char* what);

// Makes a fresh runner, initialises it from `section`; false after `failure` is logged.
template <class Runner>
bool MakeRunner(std::unique_ptr<Runner>& runner, const YAML::Node& section, const char* failure) {
  runner = std::make_unique<Runner>();
  if (!runner->Initialize(section)) {
    OMB_LOG_ERROR("{}", failure);
    return false;
  }
  return true;
}

// Prepares every batch slot from the first image, runs once, decodes each slot's block.
// `blockShape(outputCount)` gives the features and anchors of one batch entry; it is asked after
// the run, as a model whose anchor count follows its input knows that count only then.
template <class Runner, class BlockShape>
std::vector<PoseResult> RunPoses(Runner& runner, const std::vector<cv::Mat>& images, const YoloV8Utils::Config& config,
                                 BlockShape blockShape) {
  if (config.batch_size == 0) throw std::runtime_error("DetectPoses: the model has no batch entries");
  if (images.empty()) throw std::invalid_argument("DetectPoses needs an image");
  std::vector<PoseResult> results(config.batch_size);
  std::span<float> input = runner.GetInputBuffer();
  const std::size_t per = input.size() / config.batch_size;
  const cv::Mat& first = images.front();
  const cv::Mat sized = AtModelSize(first, config);
  for (std::size_t i = 0; i < config.batch_size; ++i) YoloV8Utils::PrepareInputForYoloV8NCHW(sized, input.subspan(i * per, per));
  runner.RunInference();
  std::span<float> output = runner.GetOutputBuffer();
  const auto [features, anchors] = blockShape(output.size());
  if (anchors == 0 || config.num_classes == 0) throw std::runtime_error("DetectPoses: the model reports no anchors or classes");
  if (features * anchors * config.batch_size > output.size()) throw std::runtime_error("DetectPoses: output smaller than its shape");
  YoloV8Utils::Config decode = config;
  decode.num_outputs = static_cast<std::int32_t>(anchors);
  for (std::size_t i = 0; i < config.batch_size; ++i) {
    const float* block = output.data() + i * features * anchors;
    std::vector<float> transposed(features * anchors);
    for (std::size_t f = 0; f < features; ++f)
      for (std::size_t a = 0; a < anchors; ++a) transposed[a * features + f] = block[f * anchors + a];
    results[i] = YoloV8Utils::DecodePoseDetections(transposed, first.cols, first.rows, decode);
    YoloV8Utils::SortPoseResult(results[i]);
  }
  return results;
}

}  // namespace Ombrivance::Dnn::YoloCommon
