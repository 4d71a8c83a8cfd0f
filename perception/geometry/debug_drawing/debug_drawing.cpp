#include "geometry/debug_drawing/debug_drawing.h"

#include <opencv2/imgproc.hpp>

namespace Ombrivance::Utils::DebugDrawing {

cv::Mat ToBgr(const cv::Mat& image) {
  cv::Mat out;
  if (image.channels() > 1) {
    image.copyTo(out);
  } else {
    cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
  }
  return out;
}

cv::Mat DrawPoseAxes(const cv::Mat& image, const Geometry::Pose& pose,
                     const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera, float axis_length) {
  cv::Mat out = ToBgr(image);
  const std::vector<cv::Point3f> axes = {
      {0.0f, 0.0f, 0.0f}, {axis_length, 0.0f, 0.0f}, {0.0f, axis_length, 0.0f}, {0.0f, 0.0f, axis_length}};
  const Geometry::ProjectionResult projected = camera->ProjectPoints(axes, pose, true);
  const auto rounded = [&](std::size_t i) {
    return cv::Point(cvRound(projected.points[i].x), cvRound(projected.points[i].y));
  };
  const cv::Point origin = rounded(0);
  cv::arrowedLine(out, origin, rounded(1), cv::Scalar(0, 0, 255, 0), 2, cv::LINE_AA, 0, 0.1);
  cv::arrowedLine(out, origin, rounded(2), cv::Scalar(0, 255, 0, 0), 2, cv::LINE_AA, 0, 0.1);
  cv::arrowedLine(out, origin, rounded(3), cv::Scalar(255, 0, 0, 0), 2, cv::LINE_AA, 0, 0.1);
  return out;
}

}  // namespace Ombrivance::Utils::DebugDrawing
