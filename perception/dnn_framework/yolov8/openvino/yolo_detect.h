// YOLOv8 box detection on the OpenVinoModelRunner.
#pragma once

#include "dnn_framework/yolov8/utils/model_templates.h"

namespace Ombrivance::Dnn {
class YOLODetectionOpenVINO final : public YoloCommon::Detector<OpenVinoModelRunner> {};
}  // namespace Ombrivance::Dnn
