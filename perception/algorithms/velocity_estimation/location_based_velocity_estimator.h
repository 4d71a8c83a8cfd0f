// Velocity from consecutive head-pose positions, at most once per resampling period.
#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "algorithms/velocity_estimation/velocity_estimator_interface.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

struct LocationBasedVelocityEstimatorConfig {
  float resampling_frequency_hrz = 30.0f;
};

class LocationBasedVelocityEstimator final : public IHeadposeVelocityEstimatorInterface {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  bool Initialize(const YAML::Node& section) override;
  void Reset() override;
  Eigen::Vector3f GetVelocity() override { return velocity_; }
  void UpdateImu(const Sensors::HeadsetImuFrameCalibrated&) override {}
  void UpdateHeadpose(const Sensors::HeadposeFrame& frame) override;
  void ProcessImuSample(const Eigen::Vector3f&, const Eigen::Quaternionf&, std::int64_t) override {}

  std::int64_t GetPeriodNs() const { return periodNs_; }

 private:
  bool initialized_ = false;
  float frequencyHz_ = 30.0f;
  Eigen::Vector3f lastPosition_ = Eigen::Vector3f::Zero();
  std::int64_t lastTimeNs_ = 0;
  float periodS_ = 1.0f / 30.0f;
  std::int64_t periodNs_ = PeriodNs(30.0f);
  Eigen::Vector3f velocity_ = Eigen::Vector3f::Zero();
};

}  // namespace Ombrivance::Algorithms::VelocityEstimation

namespace YAML {
template <>
struct convert<Ombrivance::Algorithms::VelocityEstimation::LocationBasedVelocityEstimatorConfig> {
  static bool decode(const Node& node, Ombrivance::Algorithms::VelocityEstimation::LocationBasedVelocityEstimatorConfig& out);
};
}  // namespace YAML
