// The YOLOv8 models over either runner; the named classes in onnx/ and openvino/ fix the runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dnn_framework/openvino/openvino_model_runner.h"
#include "dnn_framework/yolov8/utils/model_common.h"

namespace Ombrivance::Dnn::YoloCommon {

template <class Runner>
constexpr bool kIsOnnx = std::is_same_v<Runner, OnnxModelRunner>;

template <class Runner>
const char* SectionKey() {
  return kIsOnnx<Runner> ? "onnx_config" : "openvino_config";
}

template <class Runner>
const char* RunnerFailure() {
  return kIsOnnx<Runner> ? "Failed to initialize OnnxModelRunner" : "Failed to initialize OpenVinoModelRunner";
}

// Batch, channels, height and width from an NCHW input shape.
template <class Shape>
void TakeInputShape(const Shape& in, YoloV8Utils::Config& config) {
  if (in.size() < 4) throw std::runtime_error("The model input is not NCHW");
  config.batch_size = static_cast<std::uint64_t>(in[0]);
  config.channels = static_cast<std::int32_t>(in[1]);
  config.height = static_cast<std::int32_t>(in[2]);
  config.width = static_cast<std::int32_t>(in[3]);
}

// The settings, then a fresh runner from the model's section; false after the failure is logged.
template <class Runner>
bool BeginInitialize(const YAML::Node& node, YoloV8Utils::Config& config, std::unique_ptr<Runner>& runner) {
  YoloV8Utils::Config settings;
  if (!ParseSettings(node, settings)) return false;
  config = settings;
  return MakeRunner(runner, node[SectionKey<Runner>()], RunnerFailure<Runner>());
}

template <class Runner>
class Detector : public IYOLODetectionInterface {
 public:
  bool Initialize(const YAML::Node& node) override {
    if (!BeginInitialize(node, config_, runner_)) return false;
    const auto in = runner_->GetInputShape(0);
    const auto out = runner_->GetOutputShape(0);
    TakeInputShape(in, config_);
    if (out.size() < 3) throw std::runtime_error("Detector models need a 3-D output");
    config_.output_channels = static_cast<std::int32_t>(out[1]);
    config_.num_outputs = static_cast<std::int32_t>(out[2]);
    if (!kIsOnnx<Runner>) config_.output_batch = static_cast<std::int32_t>(out[0]);
    class_names_ = node["classes"].template as<std::vector<std::string>>();
    return true;
  }
  std::vector<float> Infer(const std::vector<float>& input) override { return runner_->Infer(input); }
  std::vector<YoloDetection> Detect(const cv::Mat& image) override {
    std::span<float> input = runner_->GetInputBuffer();
    YoloV8Utils::PrepareInputForYoloV8NCHW(kIsOnnx<Runner> ? AtModelSize(image, config_) : image, input);
    runner_->RunInference();
    return DecodeDetectionOutput(runner_->GetOutputBuffer(), config_, !kIsOnnx<Runner>);
  }
  std::vector<std::string> GetClassNames() const override { return class_names_; }
  cv::Size GetInputSize() const override { return {config_.width, config_.height}; }

 private:
  YoloV8Utils::Config config_ = YoloV8Utils::ZeroConfig();
  std::unique_ptr<Runner> runner_;
  std::vector<std::string> class_names_;
};

template <class Runner>
class Classifier : public IYoloV8ClassificationInterface {
 public:
  bool Initialize(const YAML::Node& node) override {
    if (!BeginInitialize(node, config_, runner_)) return false;
    if constexpr (kIsOnnx<Runner>) {
      ApplyOnnxInputSize(*runner_, node, config_);
    } else {
      TakeInputShape(runner_->GetInputShape(0), config_);
    }
    const auto out = runner_->GetOutputShape(0);
    if (out.size() < 2) throw std::runtime_error("Classifier models need a 2-D output");
    config_.num_outputs = static_cast<std::int32_t>(out[1]);
    class_names_ = node["classes"].template as<std::vector<std::string>>();
    other_class_index_ = OtherClassIndex(class_names_);
    other_class_confidence_threshold_ = node["other_class_confidence_threshold"].template as<float>();
    return true;
  }
  std::vector<float> Infer(const std::vector<float>& input) override { return runner_->Infer(input); }
  ClassificationResult Classify(const cv::Mat& image, std::uint64_t timestamp) override {
    std::span<float> input = runner_->GetInputBuffer();
    YoloV8Utils::PrepareInputForYoloV8NCHW(kIsOnnx<Runner> ? AtModelSize(image, config_) : image, input);
    runner_->RunInference();
    return Postprocess(runner_->GetOutputBuffer(), timestamp);
  }
  std::vector<ClassificationResult> ClassifyBatch(const std::vector<cv::Mat>& images, std::uint64_t timestamp) override {
    RequireBatch(config_, "ClassifyBatch");
    if (images.size() < config_.batch_size) throw std::invalid_argument("ClassifyBatch needs batch_size images");
    std::vector<ClassificationResult> results(config_.batch_size);
    std::span<float> input = runner_->GetInputBuffer();
    const std::size_t per = input.size() / config_.batch_size;
    for (std::size_t i = 0; i < config_.batch_size; ++i)
      YoloV8Utils::PrepareInputForYoloV8NCHW(AtModelSize(images[i], config_), input.subspan(i * per, per));
    runner_->RunInference();
    std::span<float> output = runner_->GetOutputBuffer();
    const std::size_t n = static_cast<std::size_t>(config_.num_outputs);
    for (std::size_t i = 0; i < config_.batch_size && (i + 1) * n <= output.size(); ++i)
      results[i] = Postprocess(output.subspan(i * n, n), timestamp);
    return results;
  }
  std::vector<std::string> GetClassNames() const override { return class_names_; }

 protected:
  virtual ClassificationResult Postprocess(std::span<const float> scores, std::uint64_t timestamp) = 0;
  ClassificationResult Rule(std::span<const float> scores, std::uint64_t timestamp, bool& size_ok) const {
    auto r = Classification(scores, class_names_, other_class_index_, other_class_confidence_threshold_, timestamp);
    size_ok = r.has_value();
    return r.value_or(ClassificationResult{});
  }

 private:
  YoloV8Utils::Config config_ = YoloV8Utils::ZeroConfig();
  std::unique_ptr<Runner> runner_;
  std::vector<std::string> class_names_;
  int other_class_index_ = 0;
  float other_class_confidence_threshold_ = 0.0f;
};

template <class Runner>
class Pose : public IYoloV8PoseInterface {
 public:
  bool Initialize(const YAML::Node& node) override {
    if (!BeginInitialize(node, config_, runner_)) return false;
    if constexpr (kIsOnnx<Runner>) {
      ApplyOnnxInputSize(*runner_, node, config_);
      const auto out = runner_->GetOutputShape(0);
      if (out.size() >= 3) {
        config_.num_outputs = static_cast<std::int32_t>(out[2]);
      } else {
        config_.num_outputs = 0;
        OMB_LOG_WARN("Unexpected ONNX output shape size: {}", out.size());
      }
    } else {
      TakeInputShape(runner_->GetInputShape(0), config_);
      const auto out = runner_->GetOutputShape(0);
      if (out.size() < 3) throw std::runtime_error("Pose models need a 3-D output");
      config_.num_outputs = static_cast<std::int32_t>(out[2]);
    }
    return true;
  }
  std::vector<float> Infer(const std::vector<float>& input) override { return runner_->Infer(input); }
  std::vector<PoseResult> DetectPoses(const std::vector<cv::Mat>& images, std::uint64_t) override {
    // The runner reports the output shape of its last run.
    return RunPoses(*runner_, images, config_, [this](std::size_t count) -> std::pair<std::size_t, std::size_t> {
      const auto out = runner_->GetOutputShape(0);
      if (out.size() < 3) throw std::runtime_error("DetectPoses: unexpected output shape size");
      const auto anchors = static_cast<std::size_t>(out[2]);
      if constexpr (kIsOnnx<Runner>) {
        return {static_cast<std::size_t>(out[1]), anchors};
      } else {
        const std::size_t per = anchors * config_.batch_size;
        return {per == 0 ? 0 : count / per, anchors};
      }
    });
  }

 private:
  YoloV8Utils::Config config_ = YoloV8Utils::ZeroConfig();
  std::unique_ptr<Runner> runner_;
};

}  // namespace Ombrivance::Dnn::YoloCommon
