#include "algorithms/hand_swipe_detector/impl/hand_swipe_detector.h"

#include <filesystem>
#include <string>
#include <vector>

#include "config/default_config.h"
#include "dnn_framework/dnn_model_manager.h"
#include "dnn_framework/yolov8/yolov8_pose_factory.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

namespace {
std::string_view SideName(std::int32_t value) {
  switch (value) {
    case 0:
      return "kRight";
    case 1:
      return "kLeft";
    default:
      return "Unknown";
  }
}
}  // namespace

std::string_view HandSideName(std::int32_t value) { return SideName(value); }
std::string_view SwipeDirectionName(std::int32_t value) { return SideName(value); }

HandSwipeDetector::~HandSwipeDetector() {
  subscription_.reset();
  OMB_LOG_INFO("Destroying HandSwipeDetector");
  detector_.reset();
  tracker_.reset();
}

bool HandSwipeDetector::Initialize(const YAML::Node& client) {
  std::lock_guard<std::mutex> lock(workMutex_);
  YAML::Node effective = YAML::MergeNodes(Config::GetDefaultConfig("hand_tracker_config.yaml"), client);
  if (client["model_path"].IsDefined() && client["is_encrypted"].IsDefined()) {
    try {
      const std::string base = client["model_path"].as<std::string>();
      const bool encrypted = client["is_encrypted"].as<bool>();
      const auto& manager = Dnn::DnnModelManager::GetInstance();
      const Dnn::ModelRuntimeConfig resolved = manager.GetModelRuntimeConfig(base, encrypted);
      OMB_LOG_INFO("Hardware detected: {} - Runtime: {}", manager.GetHardwareConfigurationName(),
                   manager.GetRuntimeName());
      effective["model_path"] = YAML::Text(resolved.model_path);
      if (!resolved.weights_path.empty()) effective["weights_path"] = YAML::Text(resolved.weights_path);
      effective["device"] = YAML::Text(resolved.device);
      OMB_LOG_INFO("Using model: {} with device: {}", resolved.model_path, resolved.device);
    } catch (const std::exception& e) {
      OMB_LOG_CRITICAL("DNN model manager error: {}", e.what());
      return false;
    }
  }
  config_ = effective;

  YAML::Node hand = effective["hand_detector"];
  if (!hand.IsDefined() || hand.IsNull()) {
    OMB_LOG_CRITICAL("Didn't supply hand detector configuration");
    return false;
  }
  const std::string dumpFolder = effective["dump_folder"].as<std::string>();
  const std::string logDir = dumpFolder + "/hand_detector_logs";
  hand["log_dir_path"] = YAML::Text(logDir);

  if (effective["onnx_config"].IsDefined()) {
    hand["onnx_config"] = effective["onnx_config"];
    OMB_LOG_INFO("Using ONNX runtime config from Unity");
  } else if (effective["openvino_config"].IsDefined()) {
    hand["openvino_config"] = effective["openvino_config"];
    OMB_LOG_INFO("Using OpenVINO runtime config from Unity");
  } else {
    const std::string modelPath = effective["model_path"].as<std::string>();
    const bool encrypted = effective["is_encrypted"].as<bool>();
    if (modelPath.find(".onnx") != std::string::npos) {
      YAML::Node onnx = hand["onnx_config"];
      onnx["model_path"] = YAML::Text(modelPath);
      onnx["is_encrypted"] = encrypted;
      onnx["execution_provider"] = YAML::Text("DirectML");
      onnx["fallback_provider"] = YAML::Text("CPU");
    } else {
      YAML::Node openvino = hand["openvino_config"];
      openvino["model_path"] = YAML::Text(modelPath);
      if (effective["weights_path"].IsDefined()) openvino["weights_path"] = effective["weights_path"];
      openvino["is_encrypted"] = encrypted;
      openvino["device"] = effective["device"].IsDefined() ? effective["device"] : YAML::Text("CPU");
    }
  }

  std::filesystem::create_directories(Utils::FsPathOf(logDir));
  YAML::SaveConfigToFile(effective, dumpFolder + "/hand_swipe_detector_config.yaml",
                         {"model_path", "weights_path", "is_encrypted", "log_dir_path", "dump_folder",
                          "display_image_args", "display_image_exe"});

  detector_ = Dnn::Yolov8PoseFactory::Instantiate();
  if (!detector_) {
    OMB_LOG_CRITICAL("Failed to instantiate hand detector");
    return false;
  }
  if (!detector_->Initialize(hand)) {
    OMB_LOG_CRITICAL("Failed to initialize hand detector");
    return false;
  }
  // Only a tracker that initialised replaces the running one: the worker may use it next.
  auto tracker = std::make_unique<HandTracker>();
  if (!tracker->Initialize(effective)) {
    OMB_LOG_CRITICAL("Failed to initialize hand tracker");
    return false;
  }
  tracker_ = std::move(tracker);
  if (hand["confidence_threshold"].IsDefined()) {
    confidenceThreshold_ = hand["confidence_threshold"].as<float>();
  } else {
    OMB_LOG_CRITICAL("Hand detector confidence threshold not set, using default: {}", confidenceThreshold_);
  }
  OMB_LOG_INFO("Hand swipe detector initialized");
  return true;
}

bool HandSwipeDetector::HandleCVData(const ProcessingPipeline::CVData& data) {
  if (!running_.load()) return false;
  std::lock_guard<std::mutex> lock(workMutex_);
  if (!detector_) {
    OMB_LOG_CRITICAL("Hand detector not initialized");
    return false;
  }
  const std::vector<PoseResult> poses = detector_->DetectPoses({data.right_image}, data.timestamp_ns);
  if (confidenceThreshold_ <= 0) {
    OMB_LOG_CRITICAL("Hand detector confidence threshold is invalid (<= 0), cannot process data");
    return false;
  }
  std::vector<HandDetection> detections;
  if (!poses.empty()) {
    const PoseResult& pose = poses.front();
    const Eigen::Matrix3f rotation = data.head_pose.GetRotation();
    for (std::size_t i = 0; i < pose.detections.size(); ++i) {
      if (pose.detections[i].confidence < confidenceThreshold_) continue;
      if (i >= pose.keypoints.size() || pose.keypoints[i].empty()) {
        OMB_LOG_INFO("No wrist keypoints for hand {}", i);
        continue;
      }
      HandDetection d;
      d.x = pose.keypoints[i].front().x;
      d.y = pose.keypoints[i].front().y;
      d.hand = pose.detections[i].class_id;
      d.rotation = rotation;
      detections.push_back(d);
    }
  }
  if (!tracker_) return false;
  const std::optional<HandSwipeResult> outcome = tracker_->UpdateAt(detections, data.timestamp_ns);
  {
    std::lock_guard<std::mutex> pending(pendingMutex_);
    pending_ = outcome;
  }
  processedFrames_.fetch_add(1);
  return true;
}

std::optional<HandSwipeResult> HandSwipeDetector::GetHandSwipeResult() {
  std::optional<HandSwipeResult> taken;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    taken.swap(pending_);
  }
  if (taken) {
    OMB_LOG_INFO("Returning hand swipe result: {} Hand, {} Direction, {}deg Angle, {}m/s Velocity",
                 HandSideName(taken->hand), SwipeDirectionName(taken->direction), taken->angle_deg,
                 taken->velocity_mps);
  }
  return taken;
}

bool HandSwipeDetector::Start() {
  OMB_LOG_INFO("Starting HandSwipeDetector");
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    if (tracker_) tracker_->Reset();
  }
  running_.store(true);
  return true;
}

bool HandSwipeDetector::Stop() {
  OMB_LOG_INFO("Stopping HandSwipeDetector");
  running_.store(false);
  return true;
}

bool HandSwipeDetector::Shutdown() {
  OMB_LOG_INFO("Shutting down HandSwipeDetector");
  return true;
}

bool HandSwipeDetector::HasTracker() const {
  std::lock_guard<std::mutex> lock(workMutex_);
  return tracker_ != nullptr;
}

YAML::Node HandSwipeDetector::GetConfig() const {
  std::lock_guard<std::mutex> lock(workMutex_);
  return config_;
}

float HandSwipeDetector::GetConfidenceThreshold() const {
  std::lock_guard<std::mutex> lock(workMutex_);
  return confidenceThreshold_;
}

}  // namespace Ombrivance::Algorithms
