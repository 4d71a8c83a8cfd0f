// Follows one hand's detections over frames and tells a swipe from other motion.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <opencv2/video/tracking.hpp>
#include <yaml-cpp/yaml.h>

#include "quorvane/perception_hand_swipe.h"

namespace Ombrivance::Algorithms {

// Times are double seconds: a float cannot tell frames apart after a day of uptime.
struct HandTrackerConfig {
  float debounce_time = 0;
  float min_dt = 0;
  float speed_thresh = 0;
  float disp_thresh = 0;
  float forbidden_zone_fraction = 0;
  std::int32_t frame_height = 0;
  std::int32_t frame_width = 0;
  float edge_fraction = 0;
  float hand_depth_m = 0;
  float max_time_lost = 0;
  float focal_x = 0;
};

HandTrackerConfig DecodeHandTrackerConfig(const YAML::Node& node);

struct HandDetection {
  float x = 0;
  float y = 0;
  std::int32_t hand = 0;  // 0 right, 1 left
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();
};

struct HandHistoryEntry {
  float x;
  float y;
  double t;
};

class HandTrack {
 public:
  HandTrack(std::int32_t hand, const HandTrackerConfig& config);
  void Reset();
  bool IsActive() const;
  // With a detection: filters it and decides on a swipe; without: ages or resets the track.
  std::optional<HandSwipeResult> Update(const HandDetection* detection, double t, std::int64_t stampNs);

  std::int32_t Hand() const { return hand_; }
  float FilteredX() const { return filteredX_; }
  float FilteredY() const { return filteredY_; }
  const std::deque<HandHistoryEntry>& History() const { return history_; }

 private:
  std::optional<HandSwipeResult> DecideSwipe(double t, std::int64_t stampNs);

  std::int32_t hand_;
  HandTrackerConfig config_;
  std::deque<HandHistoryEntry> history_;
  std::int32_t historyBound_;
  std::unique_ptr<cv::KalmanFilter> kalman_;
  float filteredX_ = 0;
  float filteredY_ = 0;
  double lastSwipeTime_ = 0;
  double lastSeenTime_ = 0;
  bool initialised_ = false;
};

// Re-projects a wrist into the camera orientation tracking started from.
class EgoMotionCompensator {
 public:
  explicit EgoMotionCompensator(const YAML::Node& config);
  void Compensate(const Eigen::Matrix3f& reference, const Eigen::Matrix3f& rotation, float& u, float& v) const;

 private:
  float fx_ = 1, fy_ = 1, cx_ = 0, cy_ = 0;
  float depth_ = 0.5f;
};

// Turns per-frame wrist detections into horizontal swipes of either hand.
class HandTracker {
 public:
  bool Initialize(const YAML::Node& config);
  bool Reset();
  // One call per processed frame. The stamp form keeps the frame's own nanoseconds in the result.
  std::optional<HandSwipeResult> Update(const std::vector<HandDetection>& detections, double timeS);
  std::optional<HandSwipeResult> UpdateAt(const std::vector<HandDetection>& detections, std::uint64_t timestampNs);

  const HandTrack* Track(std::int32_t hand) const { return hand == 1 ? left_.get() : right_.get(); }
  bool HasReference() const { return hasReference_; }

 private:
  std::optional<HandSwipeResult> Run(const std::vector<HandDetection>& detections, double t, std::int64_t stampNs);
  const HandDetection* Select(const HandTrack& track, const std::vector<HandDetection>& detections) const;

  YAML::Node config_;
  std::unique_ptr<HandTrack> left_;
  std::unique_ptr<HandTrack> right_;
  std::unique_ptr<EgoMotionCompensator> compensator_;
  Eigen::Matrix3f reference_ = Eigen::Matrix3f::Identity();
  bool hasReference_ = false;
};

}  // namespace Ombrivance::Algorithms
