// The YOLOv8 model interfaces: box detection, classification and pose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "dnn_framework/dnn_runner_interface.h"
#include "dnn_framework/yolov8/utils/utils.h"

namespace Ombrivance::Dnn {

class IYOLODetectionInterface : public IDnnRunnerInterface {
 public:
  virtual std::vector<YoloDetection> Detect(const cv::Mat& image) = 0;
  virtual std::vector<std::string> GetClassNames() const = 0;
  // The model input size the boxes of Detect refer to.
  virtual cv::Size GetInputSize() const = 0;
};

struct ClassificationResult {
  std::int32_t class_id = -1;
  float confidence = 0.0f;
  std::string class_name;
  std::uint64_t timestamp = 0;
};

class IYoloV8ClassificationInterface : public IDnnRunnerInterface {
 public:
  virtual ClassificationResult Classify(const cv::Mat& image, std::uint64_t timestamp) = 0;
  virtual std::vector<ClassificationResult> ClassifyBatch(const std::vector<cv::Mat>& images, std::uint64_t timestamp) = 0;
  virtual std::vector<std::string> GetClassNames() const = 0;
};

class IYoloV8PoseInterface : public IDnnRunnerInterface {
 public:
  virtual std::vector<PoseResult> DetectPoses(const std::vector<cv::Mat>& images, std::uint64_t timestamp) = 0;
};

}  // namespace Ombrivance::Dnn
