// Makes a velocity estimator by its implementation's name.
#pragma once

#include <memory>
#include <string>

#include "algorithms/velocity_estimation/velocity_estimator_interface.h"

namespace Ombrivance::Algorithms::VelocityEstimation {

std::string_view VelocityEstimatorImplementationName(VelocityEstimatorImplementation kind);

class VelocityEstimationFactory {
 public:
  // The exact class name; anything else gives no estimator and an error line.
  static std::unique_ptr<IVelocityEstimatorInterface> Instantiate(const std::string& name);
  static std::unique_ptr<IVelocityEstimatorInterface> Instantiate(VelocityEstimatorImplementation kind);
};

}  // namespace Ombrivance::Algorithms::VelocityEstimation
