#include "dnn_framework/anonymizer/anonymizer.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "dnn_framework/yolov8/onnx/yolo_detect.h"
#include "dnn_framework/yolov8/openvino/yolo_detect.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

using Ombrivance::Dnn::IYOLODetectionInterface;

YAML::Node Dnn::DetectorConfig::ToYamlNode(const std::string& log_dir_path) const {
  YAML::Node node;
  node["openvino_config"]["model_path"] = YAML::Text(model_path);
  node["openvino_config"]["weights_path"] = YAML::Text(weights_path);
  node["openvino_config"]["is_encrypted"] = model_path.size() >= 4 && model_path.find(".enc") != std::string::npos;
  node["openvino_config"]["device"] = YAML::Text(device);
  node["confidence_threshold"] = confidence_threshold;
  node["iou_threshold"] = iou_threshold;
  node["classes"] = YAML::Texts(classes);
  node["log_dir_path"] = YAML::Text(log_dir_path.empty() ? std::string("logs/temp") : log_dir_path);
  // The detector's settings need both counts: the classes are known, boxes have no keypoints.
  node["num_classes"] = static_cast<unsigned>(classes.size());
  node["num_keypoints"] = 0u;
  return node;
}

Anonymizer::Anonymizer(std::unique_ptr<IYOLODetectionInterface> text, std::unique_ptr<IYOLODetectionInterface> face)
    : text_detector_(std::move(text)), face_detector_(std::move(face)), initialized_(text_detector_ && face_detector_) {}

namespace {

std::unique_ptr<IYOLODetectionInterface> DetectorFor(const YAML::Node& section) {
  if (section["onnx_config"]) return std::make_unique<Ombrivance::Dnn::YOLODetectionONNX>();
  return std::make_unique<Ombrivance::Dnn::YOLODetectionOpenVINO>();
}

// Boxes refer to the detector's input; the frame may be larger or smaller.
cv::Rect FrameRect(const YoloDetection& d, cv::Size model, cv::Size frame) {
  const float sx = model.width > 0 ? static_cast<float>(frame.width) / static_cast<float>(model.width) : 1.0f;
  const float sy = model.height > 0 ? static_cast<float>(frame.height) / static_cast<float>(model.height) : 1.0f;
  const cv::Rect r(static_cast<int>(std::nearbyint(d.box.x * sx)), static_cast<int>(std::nearbyint(d.box.y * sy)),
                   static_cast<int>(std::nearbyint(d.box.width * sx)), static_cast<int>(std::nearbyint(d.box.height * sy)));
  return r & cv::Rect(0, 0, frame.width, frame.height);
}

}  // namespace

template <typename Build>
bool Anonymizer::InitializeWith(Build&& build) {
  if (initialized_) {
    OMB_LOG_WARN("Anonymizer already initialized");
    return true;
  }
  try {
    YAML::Node section;
    text_detector_ = build(true, section);
    if (!text_detector_->Initialize(section)) {
      OMB_LOG_ERROR("Failed to initialize text detector");
      return false;
    }
    face_detector_ = build(false, section);
    if (!face_detector_->Initialize(section)) {
      OMB_LOG_ERROR("Failed to initialize face detector");
      return false;
    }
    initialized_ = true;
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to initialize anonymizer: {}", e.what());
  }
  return false;
}

bool Anonymizer::Initialize(const YAML::Node& config) {
  return InitializeWith([&](bool text, YAML::Node& section) {
    const char* key = text ? "text_detector_config" : "face_detector_config";
    // Rebound, not assigned: assigning would make the previous section refer to this one.
    section.reset(config[key]);
    if (!section.IsDefined()) throw YAML::InvalidNode(key);
    return DetectorFor(section);
  });
}

bool Anonymizer::Initialize(const Config& config) {
  return InitializeWith([&](bool text, YAML::Node& section) -> std::unique_ptr<IYOLODetectionInterface> {
    section.reset((text ? config.text_detector_config : config.face_detector_config).ToYamlNode(""));
    return std::make_unique<Ombrivance::Dnn::YOLODetectionOpenVINO>();
  });
}

cv::Mat Anonymizer::Anonymize(const cv::Mat& frame) {
  if (!initialized_) throw std::runtime_error("Anonymizer not initialized");
  if (frame.empty()) throw std::invalid_argument("Input image is empty");
  return BlurDetections(frame);
}

cv::Mat Anonymizer::BlurDetections(const cv::Mat& frame) {
  cv::Mat out = frame.clone();
  struct Box {
    YoloDetection detection;
    cv::Size model;
  };
  std::vector<Box> boxes;
  for (IYOLODetectionInterface* detector : {text_detector_.get(), face_detector_.get()}) {
    for (const auto& d : detector->Detect(frame)) boxes.push_back({d, detector->GetInputSize()});
  }
  for (const auto& b : boxes) {
    const cv::Rect r = FrameRect(b.detection, b.model, frame.size());
    if (r.empty()) continue;
    cv::Mat region = out(r);
    cv::GaussianBlur(region, region, cv::Size(99, 99), 30.0, 0.0);
  }
  return out;
}

bool Anonymizer::AnonymizeVideo(const std::string& input_path, const std::string& output_path) {
  if (!initialized_) {
    OMB_LOG_ERROR("Anonymizer not initialized");
    return false;
  }
  cv::VideoCapture reader(Utils::NativePathOf(input_path));
  if (!reader.isOpened()) {
    OMB_LOG_ERROR("Failed to open input video: {}", input_path);
    return false;
  }
  const int width = static_cast<int>(reader.get(cv::CAP_PROP_FRAME_WIDTH));
  const int height = static_cast<int>(reader.get(cv::CAP_PROP_FRAME_HEIGHT));
  const double fps = reader.get(cv::CAP_PROP_FPS);
  // Frames are grey for the detectors; the output keeps them grey.
  cv::VideoWriter writer(Utils::NativePathOf(output_path), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                         cv::Size(width, height), false);
  if (!writer.isOpened()) {
    OMB_LOG_ERROR("Failed to create output video writer");
    reader.release();
    return false;
  }
  cv::Mat frame, grey;
  while (reader.read(frame)) {
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else grey = frame;
    writer.write(BlurDetections(grey));
  }
  reader.release();
  writer.release();
  return true;
}

}  // namespace Ombrivance::Algorithms

namespace YAML {

using Ombrivance::Algorithms::Anonymizer;
using Ombrivance::Algorithms::Dnn::DetectorConfig;

bool convert<DetectorConfig>::decode(const Node& node, DetectorConfig& out) {
  if (!node.IsDefined()) throw InvalidNode("");
  DetectorConfig c;
  if (!DecodeValue(c.model_path, node, "model_path") || !DecodeValue(c.weights_path, node, "weights_path") ||
      !DecodeValue(c.device, node, "device") || !DecodeValue(c.classes, node, "classes") ||
      !DecodeValue(c.confidence_threshold, node, "confidence_threshold") ||
      !DecodeValue(c.iou_threshold, node, "iou_threshold")) {
    return false;
  }
  out = c;
  return true;
}

bool convert<Anonymizer::Config>::decode(const Node& node, Anonymizer::Config& out) {
  if (!node.IsDefined()) throw InvalidNode("");
  Anonymizer::Config c;
  if (!DecodeValue(c.text_detector_config, node, "text_detector_config")) return false;
  if (!DecodeValue(c.face_detector_config, node, "face_detector_config")) return false;
  out = c;
  return true;
}

}  // namespace YAML
