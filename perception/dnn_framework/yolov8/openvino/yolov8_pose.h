// YOLOv8 keypoints on the OpenVinoModelRunner.
#pragma once

#include "dnn_framework/yolov8/utils/model_templates.h"

namespace Ombrivance::Dnn {
class Yolov8PoseOpenVino final : public YoloCommon::Pose<OpenVinoModelRunner> {};
}  // namespace Ombrivance::Dnn
