// Makes a camera model from its projection model's name and parameters.
#pragma once

#include <memory>
#include <vector>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"

namespace Ombrivance::Geometry {

class CamCalibrationFactory {
 public:
  // Null, after a critical log line, for a model other than the three known ones.
  static std::unique_ptr<ICamCalibrationInterface> CreateCameraCalibration(ProjectionModel model,
                                                                           const Eigen::Matrix3f& intrinsics,
                                                                           const std::vector<float>& distortion,
                                                                           int width, int height);
};

}  // namespace Ombrivance::Geometry
