#include "localization/pose_estimation_factory.h"

#include "localization/pnp/pnp.h"
#include "localization/rotation_localization/rotation_based_localization.h"
#include "logger/logger.h"

namespace Ombrivance::Geometry {

PoseEstimationType PoseEstimationTypeFromString(const std::string& text) {
  if (text == "pnp") return PoseEstimationType::kPnP;
  if (text == "rotation_based_pose_estimation") return PoseEstimationType::kRotationBased;
  return PoseEstimationType::kUnknown;
}

std::unique_ptr<IPoseInCameraEstimation> PoseEstimationFactory::Instantiate(PoseEstimationType type) {
  switch (type) {
    case PoseEstimationType::kPnP: return std::make_unique<PnP>();
    case PoseEstimationType::kRotationBased: return std::make_unique<RotationBasedLocalization>();
    default: break;
  }
  OMB_LOG_CRITICAL("Unknown pose estimation type");
  return nullptr;
}

std::unique_ptr<IPoseInCameraEstimation> PoseEstimationFactory::Instantiate(const std::string& type) {
  return Instantiate(PoseEstimationTypeFromString(type));
}

}  // namespace Ombrivance::Geometry
