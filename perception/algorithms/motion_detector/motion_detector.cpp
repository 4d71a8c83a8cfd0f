#include "algorithms/motion_detector/motion_detector.h"

#include <cmath>
#include <limits>

#include "logger/logger.h"
#include "math/utils/math_utils.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

template <>
void Ema<Eigen::Quaternionf>::Update(const Eigen::Quaternionf& q) {
  if (is_first) {
    value = q;
    is_first = false;
    return;
  }
  const float c = value.coeffs().dot(q.coeffs());
  float w0, w1;
  if (std::fabs(c) >= 1.0f - std::numeric_limits<float>::epsilon()) {
    w0 = 1.0f - alpha;
    w1 = alpha;
  } else {
    const float theta = std::acos(std::fabs(c));
    const float s = std::sin(theta);
    w0 = std::sin((1.0f - alpha) * theta) / s;
    w1 = std::sin(alpha * theta) / s;
  }
  if (c < 0.0f) w1 = -w1;
  value.coeffs() = w0 * value.coeffs() + w1 * q.coeffs();
}

bool MotionDetector::Initialize(const YAML::Node& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  Config config;
  try {
    config = node.as<Config>();
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("Failed to initialize MotionDetector: {}", e.what());
    return false;
  }
  config_ = config;
  position_filter_ = std::make_unique<Ema<Eigen::Vector3f>>(config_.position_ema_alpha_entry, Eigen::Vector3f::Zero());
  orientation_filter_ =
      std::make_unique<Ema<Eigen::Quaternionf>>(config_.orientation_ema_alpha_entry, Eigen::Quaternionf::Identity());
  position_delta_filter_ = std::make_unique<Ema<float>>(config_.delta_ema_alpha, 0.0f);
  heading_delta_filter_ = std::make_unique<Ema<float>>(config_.delta_ema_alpha, 0.0f);
  OMB_LOG_INFO("MotionDetector initialized with config:\n{}", YAML::Dump(node));
  reference_pose_ = Geometry::Pose::Identity();
  return true;
}

void MotionDetector::RestartPoseFilters(float position_alpha, float orientation_alpha) {
  position_filter_ = std::make_unique<Ema<Eigen::Vector3f>>(position_alpha, Eigen::Vector3f::Zero());
  orientation_filter_ = std::make_unique<Ema<Eigen::Quaternionf>>(orientation_alpha, Eigen::Quaternionf::Identity());
}

void MotionDetector::Update(const Geometry::Pose& pose, std::uint64_t timestamp_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!position_filter_) return;  // not initialised: nothing to compare with
  const Eigen::Vector3f reference = reference_pose_.GetTranslation();
  if ((reference.array().abs() <= 1e-5f).all()) {
    reference_pose_ = pose;
    return;
  }
  const float heading = Math::Utils::GetYawDegrees(pose.GetRotation());
  if (is_static_.load()) {
    const float d = (pose.GetTranslation() - reference).norm();
    const float h =
        Math::Utils::AngularDistanceDegrees(heading, Math::Utils::GetYawDegrees(reference_pose_.GetRotation()));
    position_delta_filter_->Update(d);
    heading_delta_filter_->Update(h);
    position_motion_m_ = position_delta_filter_->value;
    heading_motion_deg_ = heading_delta_filter_->value;
    if (position_motion_m_ > config_.position_threshold_m_exit ||
        heading_motion_deg_ > config_.angular_dist_threshold_deg_exit) {
      is_static_.exchange(false);
      RestartPoseFilters(config_.position_ema_alpha_entry, config_.orientation_ema_alpha_entry);
    }
  } else {
    // Right after an initialisation (or leaving the static state) the smoothers hold no pose yet.
    if (!position_filter_->is_first && !orientation_filter_->is_first) {
      const float d = (pose.GetTranslation() - position_filter_->value).norm();
      const float h = Math::Utils::AngularDistanceDegrees(
          heading, Math::Utils::GetYawDegrees(orientation_filter_->value.toRotationMatrix()));
      position_motion_m_ = d;
      heading_motion_deg_ = h;
      if (d < config_.position_threshold_m_entry && h < config_.angular_dist_threshold_deg_entry) {
        is_static_.exchange(true);
        RestartPoseFilters(config_.delta_ema_alpha, config_.delta_ema_alpha);
      }
    }
    reference_pose_ = pose;
    last_motion_timestamp_ns_ = timestamp_ns;
  }
  position_filter_->Update(pose.GetTranslation());
  orientation_filter_->Update(pose.GetQuaternion());
}

std::uint64_t MotionDetector::GetLastMotionTimestampNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_motion_timestamp_ns_;
}

float MotionDetector::GetPositionMotionM() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_motion_m_;
}

float MotionDetector::GetHeadingMotionDeg() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heading_motion_deg_;
}

Geometry::Pose MotionDetector::GetReferencePose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reference_pose_;
}

MotionDetector::Config MotionDetector::GetConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

}  // namespace Ombrivance::Algorithms

namespace YAML {

bool convert<Ombrivance::Algorithms::MotionDetector::Config>::decode(
    const Node& node, Ombrivance::Algorithms::MotionDetector::Config& rhs) {
  return DecodeValue(rhs.position_threshold_m_entry, node, "position_threshold_m_entry") &&
         DecodeValue(rhs.angular_dist_threshold_deg_entry, node, "angular_dist_threshold_deg_entry") &&
         DecodeValue(rhs.position_threshold_m_exit, node, "position_threshold_m_exit") &&
         DecodeValue(rhs.angular_dist_threshold_deg_exit, node, "angular_dist_threshold_deg_exit") &&
         DecodeValue(rhs.position_ema_alpha_entry, node, "position_ema_alpha_entry") &&
         DecodeValue(rhs.orientation_ema_alpha_entry, node, "orientation_ema_alpha_entry") &&
         DecodeValue(rhs.delta_ema_alpha, node, "delta_ema_alpha");
}

}  // namespace YAML
