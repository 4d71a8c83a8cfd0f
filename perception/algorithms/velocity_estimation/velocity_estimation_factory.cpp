#include "algorithms/velocity_estimation/velocity_estimation_factory.h"

#include "algorithms/velocity_estimation/imu_based_velocity_estimator.h"
#include "algorithms/velocity_estimation/location_based_velocity_estimator.h"
#include "logger/logger.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

std::string_view VelocityEstimatorImplementationName(VelocityEstimatorImplementation kind) {
  switch (kind) {
    case VelocityEstimatorImplementation::kNone: return "kNone";
    case VelocityEstimatorImplementation::kIMUBasedVelocityEstimator: return "kIMUBasedVelocityEstimator";
    case VelocityEstimatorImplementation::kLocationBasedVelocityEstimator: return "kLocationBasedVelocityEstimator";
  }
  return "";
}

std::unique_ptr<IVelocityEstimatorInterface> VelocityEstimationFactory::Instantiate(const std::string& name) {
  if (name == "LocationBasedVelocityEstimator") return std::make_unique<LocationBasedVelocityEstimator>();
  if (name == "IMUBasedVelocityEstimator") return std::make_unique<IMUBasedVelocityEstimator>();
  OMB_LOG_ERROR("VelocityEstimationFactory::Instantiate: Unknown velocity estimator name: {}", name);
  return nullptr;
}

std::unique_ptr<IVelocityEstimatorInterface> VelocityEstimationFactory::Instantiate(VelocityEstimatorImplementation kind) {
  switch (kind) {
    case VelocityEstimatorImplementation::kLocationBasedVelocityEstimator:
      return std::make_unique<LocationBasedVelocityEstimator>();
    case VelocityEstimatorImplementation::kIMUBasedVelocityEstimator:
      return std::make_unique<IMUBasedVelocityEstimator>();
    default:
      break;
  }
  OMB_LOG_ERROR("VelocityEstimationFactory::Instantiate: Unknown velocity estimator implementation: {}",
                VelocityEstimatorImplementationName(kind));
  return nullptr;
}

}  // namespace Ombrivance::Algorithms::VelocityEstimation
