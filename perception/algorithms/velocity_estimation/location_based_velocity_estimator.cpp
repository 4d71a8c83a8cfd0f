#include "algorithms/velocity_estimation/location_based_velocity_estimator.h"

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

bool LocationBasedVelocityEstimator::Initialize(const YAML::Node& section) {
  if (!section.IsDefined()) throw YAML::InvalidNode("velocity_estimator");
  const auto config = section.as<LocationBasedVelocityEstimatorConfig>();
  // A frequency that is not positive gives no period to resample at.
  if (!(config.resampling_frequency_hrz > 0.0f)) {
    OMB_LOG_ERROR("Invalid velocity estimator configuration: resampling_frequency_hrz {} must be positive",
                  config.resampling_frequency_hrz);
    return false;
  }
  frequencyHz_ = config.resampling_frequency_hrz;
  periodS_ = 1.0f / frequencyHz_;
  periodNs_ = PeriodNs(frequencyHz_);
  return true;
}

void LocationBasedVelocityEstimator::Reset() {
  initialized_ = false;
  velocity_.setZero();
  lastPosition_.setZero();
  lastTimeNs_ = 0;
}

void LocationBasedVelocityEstimator::UpdateHeadpose(const Sensors::HeadposeFrame& frame) {
  const std::int64_t t = frame.timestamp_ns;
  const Eigen::Vector3f p = frame.pose.GetTranslation();
  if (!initialized_) {
    lastPosition_ = p;
    lastTimeNs_ = t;
    initialized_ = true;
    return;
  }
  if (t < lastTimeNs_ + periodNs_) return;  // too close: not even a new reference
  if (t <= lastTimeNs_ + 2 * periodNs_) {
    const float dt = static_cast<float>(static_cast<double>(t - lastTimeNs_) / 1e9);
    velocity_ = (p - lastPosition_) / dt;
  }
  // After a longer gap the pose only re-anchors; the velocity from before stays.
  lastPosition_ = p;
  lastTimeNs_ = t;
}

}  // namespace Ombrivance::Algorithms::VelocityEstimation

namespace YAML {
bool convert<Ombrivance::Algorithms::VelocityEstimation::LocationBasedVelocityEstimatorConfig>::decode(
    const Node& node, Ombrivance::Algorithms::VelocityEstimation::LocationBasedVelocityEstimatorConfig& out) {
  // A missing key is reported and keeps the built-in value `out` starts with.
  DecodeValue(out.resampling_frequency_hrz, node, "resampling_frequency_hrz");
  return true;
}
}  // namespace YAML
