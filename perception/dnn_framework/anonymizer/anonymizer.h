// Blurs text and faces in camera frames with two YOLOv8 detectors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/yolov8/yolo_interfaces.h"

namespace Ombrivance::Algorithms {

namespace Dnn {
// One detector's settings as the video encoder's configuration carries them.
struct DetectorConfig {
  std::string model_path;
  std::string weights_path;
  std::string device;
  std::vector<std::string> classes;
  float confidence_threshold = 0.0f;
  float iou_threshold = 0.0f;

  // A settings node for the OpenVINO detector; an empty folder gives "logs/temp".
  YAML::Node ToYamlNode(const std::string& log_dir_path) const;
};
}  // namespace Dnn

class Anonymizer {
 public:
  struct Config {
    Dnn::DetectorConfig face_detector_config;
    Dnn::DetectorConfig text_detector_config;
  };

  Anonymizer() = default;
  // Already initialised with the given detectors (used where detectors are made elsewhere).
  Anonymizer(std::unique_ptr<Ombrivance::Dnn::IYOLODetectionInterface> text,
             std::unique_ptr<Ombrivance::Dnn::IYOLODetectionInterface> face);

  bool Initialize(const YAML::Node& config);
  bool Initialize(const Config& config);
  cv::Mat Anonymize(const cv::Mat& frame);
  cv::Mat BlurDetections(const cv::Mat& frame);
  bool AnonymizeVideo(const std::string& input_path, const std::string& output_path);

 private:
  // Builds the text detector, then the face detector, each with its settings node.
  template <typename Build>
  bool InitializeWith(Build&& build);

  std::unique_ptr<Ombrivance::Dnn::IYOLODetectionInterface> text_detector_;
  std::unique_ptr<Ombrivance::Dnn::IYOLODetectionInterface> face_detector_;
  bool initialized_ = false;
};

}  // namespace Ombrivance::Algorithms

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::Dnn::DetectorConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::Dnn::DetectorConfig& out);
};
template <>
struct convert<Ombrivance::Algorithms::Anonymizer::Config> {
  static bool decode(const Node& node, Ombrivance::Algorithms::Anonymizer::Config& out);
};
}  // namespace YAML
