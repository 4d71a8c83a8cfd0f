// Picks the YOLOv8 pose implementation for the runtime the model manager chose.
#pragma once

#include <memory>

#include "dnn_framework/yolov8/yolo_interfaces.h"

namespace Ombrivance::Dnn {
struct Yolov8PoseFactory {
  static std::unique_ptr<IYoloV8PoseInterface> Instantiate();
};
}  // namespace Ombrivance::Dnn
