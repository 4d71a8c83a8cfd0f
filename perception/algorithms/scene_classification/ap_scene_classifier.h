// Whether one camera frame shows the inside of a vehicle (an AP scene), by a YOLOv8 classifier on
// the runtime the model manager chose.
#pragma once

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/yolov8/yolo_interfaces.h"

namespace Ombrivance::Algorithms {

class APSceneClassifier {
 public:
  // The model manager's error on unsupported hardware propagates.
  APSceneClassifier();
  // For a model made elsewhere (tests, benchmarks).
  explicit APSceneClassifier(std::unique_ptr<Ombrivance::Dnn::IYoloV8ClassificationInterface> model) : model_(std::move(model)) {}
  ~APSceneClassifier();

  bool Initialize(const YAML::Node& section);
  bool IsAP(const cv::Mat& image, std::uint64_t timestamp);

 private:
  std::unique_ptr<Ombrivance::Dnn::IYoloV8ClassificationInterface> model_;
};

}  // namespace Ombrivance::Algorithms
