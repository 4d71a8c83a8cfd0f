#include "geometry/calibration/cam_calibration/pinhole_calibration.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

namespace Ombrivance::Geometry {

namespace {
cv::Mat ToCv(const Eigen::Matrix3f& m) {
  cv::Mat out(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<float>(r, c) = m(r, c);
  return out;
}
// OpenCV's rational model with the coefficients past the fifth at zero, term for term as
// cv::projectPoints evaluates it in doubles, so both give the same pixels.
cv::Point2d Distort(double x, double y, const double (&k)[5], double fx, double fy, double cx, double cy) {
  constexpr double k5 = 0, k6 = 0, k7 = 0, k8 = 0, k9 = 0, k10 = 0, k11 = 0;
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  const double a1 = 2 * x * y;
  const double a2 = r2 + 2 * x * x;
  const double a3 = r2 + 2 * y * y;
  const double cdist = 1 + k[0] * r2 + k[1] * r4 + k[4] * r6;
  const double icdist2 = 1. / (1 + k5 * r2 + k6 * r4 + k7 * r6);
  const double xd0 = x * cdist * icdist2 + k[2] * a1 + k[3] * a2 + k8 * r2 + k9 * r4;
  const double yd0 = y * cdist * icdist2 + k[2] * a3 + k[3] * a1 + k10 * r2 + k11 * r4;
  return {xd0 * fx + cx, yd0 * fy + cy};
}

// The distorted and ideal pixels of the normalised point (x, y). With finite powers of the radius
// the zero coefficients' terms add exactly nothing and their divisor is exactly one, so they are
// left out; otherwise (a point all but in the camera's plane) they are kept for OpenCV's NaNs.
void DistortAndIdeal(double x, double y, const double (&k)[5], double fx, double fy, double cx, double cy,
                     cv::Point2d& distorted, cv::Point2d& ideal) {
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  if (!std::isfinite(r6)) {
    constexpr double kNone[5] = {0, 0, 0, 0, 0};
    distorted = Distort(x, y, k, fx, fy, cx, cy);
    ideal = Distort(x, y, kNone, fx, fy, cx, cy);
    return;
  }
  const double a1 = 2 * x * y;
  const double a2 = r2 + 2 * x * x;
  const double a3 = r2 + 2 * y * y;
  const double cdist = 1 + k[0] * r2 + k[1] * r4 + k[4] * r6;
  const double xd0 = x * cdist + k[2] * a1 + k[3] * a2;
  const double yd0 = y * cdist + k[2] * a3 + k[3] * a1;
  distorted = {xd0 * fx + cx, yd0 * fy + cy};
  ideal = {x * fx + cx, y * fy + cy};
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

void PinholeCalibration::ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose,
                                        ProjectionRotation& rotation, std::span<cv::Point2f> pixels,
                                        std::span<bool> valid) const {
  const Eigen::Matrix3d& r = detail::RotationAsOpenCvApplies(pose, rotation);
  const Eigen::Vector3f tf = pose.GetTranslation();
  const double t[3] = {tf.x(), tf.y(), tf.z()};
  const double fx = intrinsics_(0, 0), fy = intrinsics_(1, 1), cx = intrinsics_(0, 2), cy = intrinsics_(1, 2);
  const double k[5] = {distortion_[0], distortion_[1], distortion_[2], distortion_[3], distortion_[4]};
  // IsPointInsideImage's bounds.
  const auto width = static_cast<float>(static_cast<unsigned>(width_));
  const auto height = static_cast<float>(static_cast<unsigned>(height_));
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double px = points[i].x(), py = points[i].y(), pz = points[i].z();
    double x = r(0, 0) * px + r(0, 1) * py + r(0, 2) * pz + t[0];
    double y = r(1, 0) * px + r(1, 1) * py + r(1, 2) * pz + t[1];
    double z = r(2, 0) * px + r(2, 1) * py + r(2, 2) * pz + t[2];
    z = z != 0.0 ? 1. / z : 1;
    x *= z;
    y *= z;
    cv::Point2d distorted, ideal;
    DistortAndIdeal(x, y, k, fx, fy, cx, cy, distorted, ideal);
    const cv::Point2f idealPixel(static_cast<float>(ideal.x), static_cast<float>(ideal.y));
    // Far outside the image the distortion polynomial folds back; keep the ideal projection there.
    const bool inside = idealPixel.x >= 0.0f && idealPixel.x < width && idealPixel.y >= 0.0f && idealPixel.y < height;
    pixels[i] = inside ? cv::Point2f(static_cast<float>(distorted.x), static_cast<float>(distorted.y)) : idealPixel;
  }
  MarkInFront(points, pose, valid);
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
