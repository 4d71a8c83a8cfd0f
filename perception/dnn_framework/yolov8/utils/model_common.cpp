#include "dnn_framework/yolov8/utils/model_common.h"

#include <algorithm>

namespace Ombrivance::Dnn::YoloCommon {

bool ParseSettings(const YAML::Node& node, YoloV8Utils::Config& out) {
  try {
    if (!node.IsDefined()) throw YAML::InvalidNode("");
    out = node.as<YoloV8Utils::Config>();
    return true;
  } catch (const YAML::Exception& e) {
    OMB_LOG_CRITICAL("Failed to parse config: {}", e.what());
  }
  return false;
}

void ApplyOnnxInputSize(OnnxModelRunner& runner, const YAML::Node& node, YoloV8Utils::Config& config) {
  const std::vector<std::int64_t> shape = runner.GetInputShape(0);
  if (shape.size() < 4) throw std::runtime_error("The model input is not NCHW");
  config.batch_size = static_cast<std::uint64_t>(shape[0]);
  config.channels = static_cast<std::int32_t>(shape[1]);
  OMB_LOG_INFO("ONNX model input shape from file: [{}x{}x{}x{}]", shape[0], shape[1], shape[2], shape[3]);
  const YoloV8Utils::Config defaults;
  const int width = node["width"] ? node["width"].as<int>() : defaults.width;
  const int height = node["height"] ? node["height"].as<int>() : defaults.height;
  if (runner.OverrideInputShape({shape[0], shape[1], height, width})) {
    config.height = height;
    config.width = width;
    OMB_LOG_INFO("ONNX input shape set to NCHW: {}x{}x{}x{} (from YAML/defaults)", config.batch_size, config.channels,
                 config.height, config.width);
  } else {
    config.height = static_cast<std::int32_t>(shape[2]);
    config.width = static_cast<std::int32_t>(shape[3]);
    OMB_LOG_WARN("Failed to apply override; using model-reported HxW: {}x{}", config.height, config.width);
  }
}

cv::Mat AtModelSize(const cv::Mat& image, const YoloV8Utils::Config& config) {
  if (image.cols == config.width && image.rows == config.height) return image;
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(config.width, config.height), 0, 0, cv::INTER_LINEAR);
  return resized;
}

int OtherClassIndex(const std::vector<std::string>& names) {
  const auto it = std::find(names.begin(), names.end(), "other");
  return static_cast<int>(it - names.begin());
}

std::optional<ClassificationResult> Classification(std::span<const float> scores, const std::vector<std::string>& names,
                                                   int other_index, float other_threshold, std::uint64_t timestamp) {
  if (scores.size() != names.size()) return std::nullopt;
  if (scores.empty()) return ClassificationResult{};
  const int best = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  if (best == other_index) return ClassificationResult{};
  if (other_index < static_cast<int>(scores.size()) && scores[static_cast<std::size_t>(other_index)] > other_threshold)
    return ClassificationResult{};
  return ClassificationResult{best, scores[static_cast<std::size_t>(best)], names[static_cast<std::size_t>(best)],
                              timestamp};
}

void RequireBatch(const YoloV8Utils::Config& config, const char* what) {
  if (config.batch_size == 0 || config.num_outputs <= 0)
    throw std::runtime_error(std::string(what) + ": the model has no batch entries or outputs");
}

}  // namespace Ombrivance::Dnn::YoloCommon
