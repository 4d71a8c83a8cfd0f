// YOLOv8 keypoints on the OnnxModelRunner.
#pragma once

#include "dnn_framework/yolov8/utils/model_templates.h"

namespace Ombrivance::Dnn {
class Yolov8PoseOnnx final : public YoloCommon::Pose<OnnxModelRunner> {};
}  // namespace Ombrivance::Dnn
