#include "geometry/calibration/cam_calibration/pinhole_calibration.h"

#include <opencv2/calib3d.hpp>

namespace Ombrivance::Geometry {

namespace {
cv::Mat ToCv(const Eigen::Matrix3f& m) {
  cv::Mat out(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<float>(r, c) = m(r, c);
  return out;
}
}  // namespace

PinholeCalibration::PinholeCalibration(const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion,
                                       int width, int height)
    : ICamCalibrationInterface(intrinsics, distortion, 5, width, height, ProjectionModel::kPinhole) {}

ProjectionResult PinholeCalibration::ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                                   bool check_validity) const {
  cv::Mat rvec, tvec;
  detail::PoseToCv(pose, rvec, tvec);
  ProjectionResult result;
  cv::projectPoints(points, rvec, tvec, cvIntrinsics_, distortion_, result.points);
  if (!check_validity) {
    result.valid.assign(result.points.size(), true);
    return result;
  }
  std::vector<cv::Point2f> ideal;
  cv::projectPoints(points, rvec, tvec, cvIntrinsics_, cv::noArray(), ideal);
  const std::vector<bool> behind = ComputePointsBehindCamera(intrinsics_, pose, points);
  result.valid.resize(result.points.size());
  for (std::size_t i = 0; i < result.points.size(); ++i) {
    // Far outside the image the distortion polynomial folds back; keep the ideal projection there.
    if (!IsPointInsideImage(ideal[i], static_cast<unsigned>(width_), static_cast<unsigned>(height_))) {
      result.points[i] = ideal[i];
    }
    result.valid[i] = !behind[i];
  }
  return result;
}

std::vector<cv::Point2f> PinholeCalibration::UndistortPoints(const std::vector<cv::Point2f>& points,
                                                             const Eigen::Matrix3f& new_camera_matrix) const {
  std::vector<cv::Point2f> out;
  if (points.empty()) return out;
  cv::Mat in(static_cast<int>(points.size()), 2, CV_32F);
  for (std::size_t i = 0; i < points.size(); ++i) {
    in.at<float>(static_cast<int>(i), 0) = points[i].x;
    in.at<float>(static_cast<int>(i), 1) = points[i].y;
  }
  cv::Mat undistorted;
  cv::undistortPoints(in.reshape(2), undistorted, cvIntrinsics_, distortion_, cv::noArray(),
                      ToCv(new_camera_matrix));
  undistorted = undistorted.reshape(2, static_cast<int>(points.size()));
  out.reserve(points.size());
  for (int i = 0; i < undistorted.rows; ++i) out.push_back(undistorted.at<cv::Point2f>(i, 0));
  return out;
}

}  // namespace Ombrivance::Geometry
