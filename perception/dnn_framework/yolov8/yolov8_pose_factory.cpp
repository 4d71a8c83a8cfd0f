#include "dnn_framework/yolov8/yolov8_pose_factory.h"

#include "dnn_framework/dnn_model_manager.h"
#include "dnn_framework/yolov8/onnx/yolov8_pose.h"
#include "dnn_framework/yolov8/openvino/yolov8_pose.h"
#include "logger/logger.h"

namespace Ombrivance::Dnn {

std::unique_ptr<IYoloV8PoseInterface> Yolov8PoseFactory::Instantiate() {
  if (DnnModelManager::GetInstance().GetRuntime() == DnnRuntime::OnnxDirectML) {
    OMB_LOG_INFO("DirectML-capable hardware detected: Using ONNX runtime for YOLOv8 Pose");
    return std::make_unique<Yolov8PoseOnnx>();
  }
  OMB_LOG_INFO("Using OpenVINO runtime for YOLOv8 Pose");
  return std::make_unique<Yolov8PoseOpenVino>();
}

}  // namespace Ombrivance::Dnn
