// YOLOv8 box detection on the OnnxModelRunner.
#pragma once

#include "dnn_framework/yolov8/utils/model_templates.h"

namespace Ombrivance::Dnn {
class YOLODetectionONNX final : public YoloCommon::Detector<OnnxModelRunner> {};
}  // namespace Ombrivance::Dnn
