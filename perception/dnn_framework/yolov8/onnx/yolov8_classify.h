// YOLOv8 image classification on the OnnxModelRunner, with the "other" class veto.
#pragma once

#include "dnn_framework/yolov8/utils/model_templates.h"

namespace Ombrivance::Dnn {
class YoloV8ClassificationOnnx final : public YoloCommon::Classifier<OnnxModelRunner> {
 public:
  ClassificationResult PostprocessResults(std::span<const float> scores, std::uint64_t timestamp);

 protected:
  ClassificationResult Postprocess(std::span<const float> scores, std::uint64_t timestamp) override {
    return PostprocessResults(scores, timestamp);
  }
};
}  // namespace Ombrivance::Dnn
