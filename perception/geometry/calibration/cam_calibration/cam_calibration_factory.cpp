#include "geometry/calibration/cam_calibration/cam_calibration_factory.h"

#include "geometry/calibration/cam_calibration/fisheye624_calibration.h"
#include "geometry/calibration/cam_calibration/fisheye_calibration/fisheye_calibration.h"
#include "geometry/calibration/cam_calibration/pinhole_calibration.h"
#include "logger/logger.h"

namespace Ombrivance::Geometry {

std::unique_ptr<ICamCalibrationInterface> CamCalibrationFactory::CreateCameraCalibration(
    ProjectionModel model, const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion, int width,
    int height) {
  switch (model) {
    case ProjectionModel::kPinhole:
      return std::make_unique<PinholeCalibration>(intrinsics, distortion, width, height);
    case ProjectionModel::kFisheye:
      return std::make_unique<FisheyeCalibration>(intrinsics, distortion, width, height);
    case ProjectionModel::kFisheye624:
      return std::make_unique<Fisheye624Calibration>(intrinsics, distortion, width, height);
    default:
      OMB_LOG_CRITICAL("Unknown projection model!");
      return nullptr;
  }
}

}  // namespace Ombrivance::Geometry
