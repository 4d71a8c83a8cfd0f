#include "algorithms/hand_swipe_detector/impl/hand_tracker.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "logger/logger.h"
#include "utils/yaml/yaml_eigen.h"

namespace Ombrivance::Algorithms {

namespace {

template <typename T>
T Required(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value.IsDefined()) throw std::runtime_error(std::string("Missing config key: ") + key);
  return value.as<T>();
}

bool AllFinite(const Eigen::Matrix3f& m) { return m.allFinite(); }

}  // namespace

HandTrackerConfig DecodeHandTrackerConfig(const YAML::Node& node) {
  HandTrackerConfig c;
  c.debounce_time = Required<float>(node, "debounce_time");
  c.min_dt = Required<float>(node, "min_dt");
  c.speed_thresh = Required<float>(node, "speed_thresh");
  c.disp_thresh = Required<float>(node, "disp_thresh");
  c.forbidden_zone_fraction = Required<float>(node, "forbidden_zone_fraction");
  c.frame_height = Required<std::int32_t>(node, "frame_height");
  c.frame_width = Required<std::int32_t>(node, "frame_width");
  c.edge_fraction = Required<float>(node, "edge_fraction");
  c.hand_depth_m = Required<float>(node, "hand_depth_m");
  c.max_time_lost = Required<float>(node, "max_time_lost");
  c.focal_x = node["camera_matrix"].as<Eigen::Matrix3f>()(0, 0);
  return c;
}

HandTrack::HandTrack(std::int32_t hand, const HandTrackerConfig& config)
    : hand_(hand), config_(config), historyBound_(config.frame_width) {}

void HandTrack::Reset() {
  history_.clear();
  initialised_ = false;
  lastSwipeTime_ = 0;
  lastSeenTime_ = 0;
  filteredX_ = 0;
  filteredY_ = 0;
  kalman_.reset();
}

bool HandTrack::IsActive() const { return initialised_ && lastSeenTime_ != 0 && config_.max_time_lost >= 0; }

std::optional<HandSwipeResult> HandTrack::Update(const HandDetection* detection, double t, std::int64_t stampNs) {
  if (detection == nullptr) {
    if (lastSeenTime_ == 0 || t - lastSeenTime_ > config_.max_time_lost) Reset();
    return std::nullopt;
  }
  const float x = detection->x;
  const float y = detection->y;
  const float width = static_cast<float>(config_.frame_width);
  const float edge = width * config_.edge_fraction;
  if (x < edge || x > width - edge) return std::nullopt;

  if (!kalman_ || !initialised_) {
    kalman_ = std::make_unique<cv::KalmanFilter>(4, 2, 0, CV_32F);
    kalman_->transitionMatrix = (cv::Mat_<float>(4, 4) << 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1);
    kalman_->measurementMatrix = cv::Mat::eye(2, 4, CV_32F);
    kalman_->processNoiseCov = cv::Mat::eye(4, 4, CV_32F) * 0.03f;
    kalman_->measurementNoiseCov = cv::Mat::eye(2, 2, CV_32F) * 0.1f;
    kalman_->statePost = (cv::Mat_<float>(4, 1) << x, y, 0, 0);
    initialised_ = true;
  }
  kalman_->predict();
  const cv::Mat measurement = (cv::Mat_<float>(2, 1) << x, y);
  const cv::Mat& state = kalman_->correct(measurement);
  filteredX_ = state.at<float>(0);
  filteredY_ = state.at<float>(1);

  history_.push_back({filteredX_, filteredY_, t});
  if (static_cast<std::int64_t>(history_.size()) > historyBound_) history_.pop_front();
  lastSeenTime_ = t;
  return DecideSwipe(t, stampNs);
}

std::optional<HandSwipeResult> HandTrack::DecideSwipe(double t, std::int64_t stampNs) {
  if (lastSwipeTime_ != 0 && t - lastSwipeTime_ < config_.debounce_time) return std::nullopt;
  const std::size_t n = history_.size();
  if (n < 5) return std::nullopt;

  bool found = false;
  float bestSpeed = 0;
  float maxDx = 0;
  std::size_t bestI = 0, bestJ = 0;
  float bestDx = 0, bestDy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const HandHistoryEntry& a = history_[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const HandHistoryEntry& b = history_[j];
      const double dt = b.t - a.t;
      if (dt < config_.min_dt) continue;
      const float dx = b.x - a.x;
      const float dy = b.y - a.y;
      if (std::fabs(dy) >= std::fabs(dx)) continue;
      const float speed = static_cast<float>(std::sqrt(dx * dx + dy * dy) / dt);
      if (speed > bestSpeed) {
        bestSpeed = speed;
        bestI = i;
        bestJ = j;
        bestDx = dx;
        bestDy = dy;
        found = true;
      }
      if (std::fabs(dx) > maxDx) maxDx = std::fabs(dx);
    }
  }
  if (!found || bestSpeed < config_.speed_thresh || maxDx < config_.disp_thresh) return std::nullopt;

  const float band = (1.0f - config_.forbidden_zone_fraction) * static_cast<float>(config_.frame_height);
  for (std::size_t k = bestI; k <= bestJ; ++k) {
    if (history_[k].y >= band) {
      history_.clear();
      return std::nullopt;
    }
  }

  lastSwipeTime_ = t;
  history_.clear();
  initialised_ = false;
  HandSwipeResult result{};
  result.hand = hand_;
  result.direction = bestDx > 0 ? 0 : 1;
  result.angle_deg = std::fmod(std::atan2(bestDx, -bestDy) * 180.0f / 3.1415927f + 360.0f, 360.0f);
  result.velocity_mps = bestSpeed * config_.hand_depth_m / config_.focal_x;
  result.timestamp_ns = stampNs;
  return result;
}

EgoMotionCompensator::EgoMotionCompensator(const YAML::Node& config) {
  const YAML::Node matrix = config["camera_matrix"];
  if (matrix.IsDefined()) {
    const Eigen::Matrix3f k = matrix.as<Eigen::Matrix3f>();
    fx_ = k(0, 0);
    fy_ = k(1, 1);
    cx_ = k(0, 2);
    cy_ = k(1, 2);
  }
  const YAML::Node depth = config["hand_depth_m"];
  if (depth.IsDefined()) depth_ = depth.as<float>();
}

void EgoMotionCompensator::Compensate(const Eigen::Matrix3f& reference, const Eigen::Matrix3f& rotation, float& u,
                                      float& v) const {
  const Eigen::Vector3f p((u - cx_) * depth_ / fx_, (v - cy_) * depth_ / fy_, depth_);
  const Eigen::Vector3f q = reference.transpose() * rotation * p;
  u = fx_ * q.x() / q.z() + cx_;
  v = fy_ * q.y() / q.z() + cy_;
}

bool HandTracker::Initialize(const YAML::Node& config) {
  OMB_LOG_INFO("Initializing hand tracker");
  if (!config.IsDefined()) throw YAML::InvalidNode("hand tracker configuration");
  const HandTrackerConfig decoded = DecodeHandTrackerConfig(config);
  auto compensator = std::make_unique<EgoMotionCompensator>(config);
  config_ = config;
  compensator_ = std::move(compensator);
  left_ = std::make_unique<HandTrack>(1, decoded);
  right_ = std::make_unique<HandTrack>(0, decoded);
  hasReference_ = false;
  OMB_LOG_INFO("Hand tracker initialized");
  return true;
}

bool HandTracker::Reset() {
  if (!left_ || !right_) return false;
  left_->Reset();
  right_->Reset();
  hasReference_ = false;
  return true;
}

std::optional<HandSwipeResult> HandTracker::Update(const std::vector<HandDetection>& detections, double timeS) {
  return Run(detections, timeS, static_cast<std::int64_t>(timeS * 1e9));
}

std::optional<HandSwipeResult> HandTracker::UpdateAt(const std::vector<HandDetection>& detections,
                                                     std::uint64_t timestampNs) {
  return Run(detections, static_cast<double>(timestampNs) * 1e-9, static_cast<std::int64_t>(timestampNs));
}

const HandDetection* HandTracker::Select(const HandTrack& track, const std::vector<HandDetection>& detections) const {
  const bool active = track.IsActive();
  const HandDetection* chosen = nullptr;
  float best = 0;
  for (const HandDetection& d : detections) {
    if (d.hand != track.Hand()) continue;
    if (!active) return &d;
    const YAML::Node maxDistNode = config_["max_dist"];
    const float limit = maxDistNode.IsDefined() ? maxDistNode.as<float>() : 180.0f;
    const float dx = d.x - track.FilteredX();
    const float dy = d.y - track.FilteredY();
    const float distance = std::sqrt(dx * dx + dy * dy);
    if (distance >= limit) continue;
    if (chosen == nullptr || distance < best) {
      chosen = &d;
      best = distance;
    }
  }
  return chosen;
}

std::optional<HandSwipeResult> HandTracker::Run(const std::vector<HandDetection>& detections, double t,
                                                std::int64_t stampNs) {
  if (detections.empty() || !left_ || !right_) return std::nullopt;
  std::vector<HandDetection> work = detections;
  if (compensator_ && hasReference_) {
    for (HandDetection& d : work) compensator_->Compensate(reference_, d.rotation, d.x, d.y);
  }
  const HandDetection* leftPick = Select(*left_, work);
  const HandDetection* rightPick = Select(*right_, work);

  if ((!left_->IsActive() && !right_->IsActive()) || !hasReference_) {
    for (const HandDetection& d : detections) {
      if (AllFinite(d.rotation)) {
        reference_ = d.rotation;
        hasReference_ = true;
        break;
      }
    }
  }
  const auto leftSwipe = left_->Update(leftPick, t, stampNs);
  const auto rightSwipe = right_->Update(rightPick, t, stampNs);
  if (rightSwipe) return rightSwipe;
  return leftSwipe;
}

}  // namespace Ombrivance::Algorithms
