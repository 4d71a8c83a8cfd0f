#include "geometry/calibration/cam_calibration/fisheye_calibration/fisheye_calibration.h"

#include <opencv2/calib3d.hpp>

#include "logger/logger.h"

namespace Ombrivance::Geometry {

FisheyeCalibration::FisheyeCalibration(const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion,
                                       int width, int height)
    : ICamCalibrationInterface(intrinsics, distortion, 4, width, height, ProjectionModel::kFisheye) {
  if (distortion.size() != 4) {
    OMB_LOG_WARN("Fisheye calibration requires 4 distortion coefficients, got {}", distortion.size());
  }
}

ProjectionResult FisheyeCalibration::ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                                   bool check_validity) const {
  cv::Mat rvec, tvec;
  detail::PoseToCv(pose, rvec, tvec);
  ProjectionResult result;
  cv::fisheye::projectPoints(points, result.points, rvec, tvec, cvIntrinsics_, distortion_, 0.0);
  if (!check_validity) {
    result.valid.assign(result.points.size(), true);
    return result;
  }
  const std::vector<bool> behind = ComputePointsBehindCamera(intrinsics_, pose, points);
  result.valid.resize(result.points.size());
  for (std::size_t i = 0; i < result.points.size(); ++i) result.valid[i] = !behind[i];
  return result;
}

std::vector<cv::Point2f> FisheyeCalibration::UndistortPoints(const std::vector<cv::Point2f>& points,
                                                             const Eigen::Matrix3f& new_camera_matrix) const {
  std::vector<cv::Point2f> out;
  if (points.empty()) return out;
  cv::Mat in(static_cast<int>(points.size()), 1, CV_32FC2);
  for (std::size_t i = 0; i < points.size(); ++i) in.at<cv::Point2f>(static_cast<int>(i), 0) = points[i];
  cv::Mat rectification(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) rectification.at<float>(r, c) = new_camera_matrix(r, c);
  cv::Mat undistorted;
  cv::fisheye::undistortPoints(in, undistorted, cvIntrinsics_, distortion_, rectification, cv::noArray(),
                               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
  out.reserve(points.size());
  for (int i = 0; i < undistorted.rows; ++i) out.push_back(undistorted.at<cv::Point2f>(i, 0));
  return out;
}

}  // namespace Ombrivance::Geometry
