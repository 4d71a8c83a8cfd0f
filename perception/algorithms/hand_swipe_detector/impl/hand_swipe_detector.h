// The hand-swipe detector behind the client's swipe handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_tracker.h"
#include "dnn_framework/yolov8/yolo_interfaces.h"
#include "pipeline/cv_pipeline/cv_data.h"
#include "pipeline/cv_pipeline/cv_subscription.h"
#include "quorvane/perception_hand_swipe.h"

namespace Ombrivance::Algorithms {

enum class HandSide : std::int32_t { kRight = 0, kLeft = 1, Unknown = 2 };
enum class SwipeDirection : std::int32_t { kRight = 0, kLeft = 1, Unknown = 2 };
std::string_view HandSideName(std::int32_t value);
std::string_view SwipeDirectionName(std::int32_t value);

// Runs the hand model on the right camera's frames and keeps the swipe the tracker finds.
class HandSwipeDetector {
 public:
  HandSwipeDetector() = default;
  ~HandSwipeDetector();
  HandSwipeDetector(const HandSwipeDetector&) = delete;
  HandSwipeDetector& operator=(const HandSwipeDetector&) = delete;

  bool Initialize(const YAML::Node& config);
  bool HandleCVData(const ProcessingPipeline::CVData& data);
  std::optional<HandSwipeResult> GetHandSwipeResult();
  bool Start();
  bool Stop();
  bool Shutdown();

  bool HasTracker() const;
  YAML::Node GetConfig() const;
  float GetConfidenceThreshold() const;
  // Frames that went through the tracker, for callers that wait on the worker.
  std::uint64_t ProcessedFrames() const { return processedFrames_.load(); }
  // The export layer's subscription to the camera pipeline while started; the destructor ends it first.
  ProcessingPipeline::CVSubscription& Subscription() { return subscription_; }

 private:
  // Guards the configuration, detector, tracker and threshold against the pipeline worker.
  mutable std::mutex workMutex_;
  YAML::Node config_;
  std::unique_ptr<HandTracker> tracker_;
  std::unique_ptr<Ombrivance::Dnn::IYoloV8PoseInterface> detector_;
  float confidenceThreshold_ = 0.5f;

  std::mutex pendingMutex_;
  std::optional<HandSwipeResult> pending_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> processedFrames_{0};
  ProcessingPipeline::CVSubscription subscription_;
};

}  // namespace Ombrivance::Algorithms
