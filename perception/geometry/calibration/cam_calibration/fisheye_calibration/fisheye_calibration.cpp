#include "geometry/calibration/cam_calibration/fisheye_calibration/fisheye_calibration.h"

#include <cmath>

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

void FisheyeCalibration::ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose,
                                        ProjectionRotation& rotation, std::span<cv::Point2f> pixels,
                                        std::span<bool> valid) const {
  const Eigen::Matrix3d& r = detail::RotationAsOpenCvApplies(pose, rotation);
  const Eigen::Vector3f tf = pose.GetTranslation();
  const double t[3] = {tf.x(), tf.y(), tf.z()};
  const double fx = intrinsics_(0, 0), fy = intrinsics_(1, 1), cx = intrinsics_(0, 2), cy = intrinsics_(1, 2);
  const double k[4] = {distortion_[0], distortion_[1], distortion_[2], distortion_[3]};
  constexpr double kSkew = 0.0;
  // Term for term as cv::fisheye::projectPoints evaluates it in doubles.
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double px = points[i].x(), py = points[i].y(), pz = points[i].z();
    const double y0 = r(0, 0) * px + r(0, 1) * py + r(0, 2) * pz + t[0];
    const double y1 = r(1, 0) * px + r(1, 1) * py + r(1, 2) * pz + t[1];
    const double y2 = r(2, 0) * px + r(2, 1) * py + r(2, 2) * pz + t[2];
    const double x0 = y0 / y2, x1 = y1 / y2;
    const double r2 = x0 * x0 + x1 * x1;
    const double rn = std::sqrt(r2);
    const double theta = std::atan(rn);
    const double theta2 = theta * theta, theta3 = theta2 * theta, theta4 = theta2 * theta2, theta5 = theta4 * theta,
                 theta6 = theta3 * theta3, theta7 = theta6 * theta, theta8 = theta4 * theta4, theta9 = theta8 * theta;
    const double thetaD = theta + k[0] * theta3 + k[1] * theta5 + k[2] * theta7 + k[3] * theta9;
    const double inverseR = rn > 1e-8 ? 1.0 / rn : 1;
    const double cdist = rn > 1e-8 ? thetaD * inverseR : 1;
    const double xd0 = x0 * cdist, xd1 = x1 * cdist;
    const double u = xd0 + kSkew * xd1;
    pixels[i] = cv::Point2f(static_cast<float>(u * fx + cx), static_cast<float>(xd1 * fy + cy));
  }
  MarkInFront(points, pose, valid);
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
