#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/pose.h"

namespace Ombrivance::Utils::DebugDrawing {

// A BGR copy: grey frames are converted, colour frames copied.
cv::Mat ToBgr(const cv::Mat& image);

// The pose's x (red), y (green) and z (blue) axes of the given length, projected with the camera.
cv::Mat DrawPoseAxes(const cv::Mat& image, const Geometry::Pose& pose,
                     const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera, float axis_length);

}  // namespace Ombrivance::Utils::DebugDrawing
