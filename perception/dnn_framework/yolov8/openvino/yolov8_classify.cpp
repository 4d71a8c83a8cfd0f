#include "dnn_framework/yolov8/openvino/yolov8_classify.h"

namespace Ombrivance::Dnn {

ClassificationResult YoloV8ClassificationOpenVINO::PostprocessResults(std::span<const float> scores, std::uint64_t timestamp) {
  bool size_ok = true;
  ClassificationResult result = Rule(scores, timestamp, size_ok);
  if (!size_ok) OMB_LOG_ERROR("Output buffer size does not match class names size");
  return result;
}

}  // namespace Ombrivance::Dnn
