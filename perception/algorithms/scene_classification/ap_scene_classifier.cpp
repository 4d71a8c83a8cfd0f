#include "algorithms/scene_classification/ap_scene_classifier.h"

#include "dnn_framework/dnn_model_manager.h"
#include "dnn_framework/yolov8/onnx/yolov8_classify.h"
#include "dnn_framework/yolov8/openvino/yolov8_classify.h"
#include "logger/logger.h"

namespace Ombrivance::Algorithms {

APSceneClassifier::APSceneClassifier() {
  if (Ombrivance::Dnn::DnnModelManager::GetInstance().GetRuntime() == Ombrivance::Dnn::DnnRuntime::OnnxDirectML) {
    OMB_LOG_INFO("APSceneClassifier: DirectML-capable hardware detected, using ONNX Runtime");
    model_ = std::make_unique<Ombrivance::Dnn::YoloV8ClassificationOnnx>();
  } else {
    OMB_LOG_INFO("APSceneClassifier: Using OpenVINO runtime");
    model_ = std::make_unique<Ombrivance::Dnn::YoloV8ClassificationOpenVINO>();
  }
}

APSceneClassifier::~APSceneClassifier() = default;

bool APSceneClassifier::Initialize(const YAML::Node& section) { return model_->Initialize(section); }

bool APSceneClassifier::IsAP(const cv::Mat& image, std::uint64_t timestamp) {
  const Ombrivance::Dnn::ClassificationResult result = model_->Classify(image, timestamp);
  OMB_LOG_INFO("AP Scene result: {}, conf: {}", result.class_name, result.confidence);
  return result.class_id != -1;
}

}  // namespace Ombrivance::Algorithms
