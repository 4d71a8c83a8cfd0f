// Estimators of the head's linear velocity in the world frame of the head pose (y vertical).
#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "sensors/headset_frames.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

enum class VelocityEstimatorImplementation : std::int32_t {
  kNone = 0,
  kIMUBasedVelocityEstimator = 1,
  kLocationBasedVelocityEstimator = 2,
};

class IVelocityEstimatorInterface {
 public:
  virtual ~IVelocityEstimatorInterface() = default;
  // Errors of the section (missing, wrong form) are raised; false for values that cannot work.
  virtual bool Initialize(const YAML::Node& section) = 0;
  virtual void Reset() = 0;
  virtual Eigen::Vector3f GetVelocity() = 0;
  virtual void UpdateImu(const Sensors::HeadsetImuFrameCalibrated& frame) = 0;
  virtual void UpdateHeadpose(const Sensors::HeadposeFrame& frame) = 0;
  virtual void ProcessImuSample(const Eigen::Vector3f& acceleration, const Eigen::Quaternionf& orientation,
                                std::int64_t timeNs) = 0;
};

// The estimators that follow head poses.
class IHeadposeVelocityEstimatorInterface : public IVelocityEstimatorInterface {};

// (1 / frequency) s in ns, in single precision and truncated: 33,333,336 at 30 Hz.
inline std::int64_t PeriodNs(float frequencyHz) {
  const float periodS = 1.0f / frequencyHz;
  return static_cast<std::int64_t>(periodS * 1e9f);
}

}  // namespace Ombrivance::Algorithms::VelocityEstimation
