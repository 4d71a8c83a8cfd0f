#include "geometry/calibration/cam_calibration/fisheye624_calibration.h"

#include <cmath>

namespace Ombrivance::Geometry {

namespace {
constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThetaLimit = 1.5692255f;  // 0.999 of a quarter turn
constexpr float kDistortionTolerance = 9.9999994e-11f;
constexpr int kMaxIterations = 50;
}  // namespace

Fisheye624Calibration::Fisheye624Calibration(const Eigen::Matrix3f& intrinsics, const std::vector<float>& distortion,
                                             int width, int height)
    : ICamCalibrationInterface(intrinsics, distortion, 12, width, height, ProjectionModel::kFisheye624) {
  params_[0] = intrinsics_(0, 0);
  params_[1] = intrinsics_(1, 1);
  params_[2] = intrinsics_(0, 2);
  params_[3] = intrinsics_(1, 2);
  for (std::size_t i = 0; i < 12; ++i) params_[4 + i] = distortion_[i];
}

cv::Point2f Fisheye624Calibration::ProjectPoint(const Eigen::Vector3f& p) const {
  const float fx = params_[0], fy = params_[1], cx = params_[2], cy = params_[3];
  const float* k = &params_[4];
  const float p0 = params_[10], p1 = params_[11];
  const float s0 = params_[12], s1 = params_[13], s2 = params_[14], s3 = params_[15];
  const float a = p.x() / p.z();
  const float b = p.y() / p.z();
  const float r = std::sqrt(a * a + b * b);
  const float theta = std::atan(r);
  const float t2 = theta * theta;
  const float radial =
      1.0f + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * (k[3] + t2 * (k[4] + t2 * k[5])))));
  float scale = r >= kEpsilon ? theta / r : 1.0f;
  scale *= radial;
  float u = scale * a;
  float v = scale * b;
  const float r2 = u * u + v * v;
  const float tangential = 2.0f * (p0 * u + p1 * v);
  const float du = tangential * u + r2 * p0 + s0 * r2 + s1 * r2 * r2;
  const float dv = tangential * v + r2 * p1 + s2 * r2 + s3 * r2 * r2;
  u += du;
  v += dv;
  return {fx * u + cx, fy * v + cy};
}

Eigen::Vector3f Fisheye624Calibration::UnprojectPixel(float px, float py) const {
  const float fx = params_[0], fy = params_[1], cx = params_[2], cy = params_[3];
  const float* k = &params_[4];
  const float p0 = params_[10], p1 = params_[11];
  const float s0 = params_[12], s1 = params_[13], s2 = params_[14], s3 = params_[15];
  const float ud = (px - cx) / fx;
  const float vd = (py - cy) / fy;

  // Tangential and thin-prism terms by Newton's method.
  float u = ud, v = vd;
  for (int it = 0; it < kMaxIterations; ++it) {
    const float r2 = u * u + v * v;
    const float tangential = 2.0f * (p0 * u + p1 * v);
    const float fu = u + tangential * u + r2 * p0 + s0 * r2 + s1 * r2 * r2;
    const float fv = v + tangential * v + r2 * p1 + s2 * r2 + s3 * r2 * r2;
    const float eu = ud - fu;
    const float ev = vd - fv;
    const float t = 2.0f * (p0 * v + p1 * u);
    const float ax = 2.0f * (s0 + 2.0f * s1 * r2);
    const float ay = 2.0f * (s2 + 2.0f * s3 * r2);
    const float j00 = 1.0f + 6.0f * p0 * u + 2.0f * p1 * v + u * ax;
    const float j01 = t + v * ax;
    const float j10 = t + u * ay;
    const float j11 = 1.0f + 6.0f * p1 * v + 2.0f * p0 * u + v * ay;
    const float invDet = 1.0f / (j00 * j11 - j01 * j10);
    const float du = invDet * (j11 * eu - j01 * ev);
    const float dv = invDet * (-j10 * eu + j00 * ev);
    u += du;
    v += dv;
    if (du * du + dv * dv < kDistortionTolerance) break;
  }

  const float rd2 = u * u + v * v;
  if (rd2 == 0.0f) return {0.0f, 0.0f, 1.0f};
  const float rd = std::sqrt(rd2);
  float theta = rd;
  for (int it = 0; it < kMaxIterations; ++it) {
    const float t2 = theta * theta;
    const float radial =
        1.0f + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * (k[3] + t2 * (k[4] + t2 * k[5])))));
    const float f = theta * radial;
    const float df =
        1.0f +
        t2 * (3.0f * k[0] +
              t2 * (5.0f * k[1] + t2 * (7.0f * k[2] + t2 * (9.0f * k[3] + t2 * (11.0f * k[4] + t2 * 13.0f * k[5])))));
    const float e = rd - f;
    if (std::abs(df) > 1e-5f) {
      const float step = e / df;
      theta += step;
      if (std::abs(step) < 1e-5f) break;
    } else {
      theta += (df * e > 0.0f) ? 1e-4f : -1e-4f;
    }
    if (std::abs(theta) >= kHalfPi) theta = kThetaLimit;
  }
  const float scale = std::tan(theta) / rd;
  return {u * scale, v * scale, 1.0f};
}

ProjectionResult Fisheye624Calibration::ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                                      bool check_validity) const {
  const Eigen::Matrix3f r = pose.GetRotation();
  const Eigen::Vector3f t = pose.GetTranslation();
  ProjectionResult result;
  result.points.reserve(points.size());
  for (const auto& p : points) result.points.push_back(ProjectPoint(r * Eigen::Vector3f(p.x, p.y, p.z) + t));
  if (!check_validity) {
    result.valid.assign(points.size(), true);
    return result;
  }
  const std::vector<bool> behind = ComputePointsBehindCamera(intrinsics_, pose, points);
  result.valid.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) result.valid[i] = !behind[i];
  return result;
}

void Fisheye624Calibration::ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose,
                                            ProjectionRotation& /*rotation*/, std::span<cv::Point2f> pixels,
                                            std::span<bool> valid) const {
  const Eigen::Matrix3f r = pose.GetRotation();
  const Eigen::Vector3f t = pose.GetTranslation();
  for (std::size_t i = 0; i < points.size(); ++i) pixels[i] = ProjectPoint(r * Eigen::Vector3f(points[i]) + t);
  MarkInFront(points, pose, valid);
}

std::vector<cv::Point2f> Fisheye624Calibration::UndistortPoints(const std::vector<cv::Point2f>& points,
                                                                const Eigen::Matrix3f& m) const {
  const bool identity = m(0, 0) == 1.0f && m(0, 1) == 0.0f && m(0, 2) == 0.0f && m(1, 0) == 0.0f &&
                        m(1, 1) == 1.0f && m(1, 2) == 0.0f && m(2, 0) == 0.0f && m(2, 1) == 0.0f &&
                        m(2, 2) == 1.0f;
  std::vector<cv::Point2f> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    const Eigen::Vector3f ray = UnprojectPixel(p.x, p.y);
    if (identity) {
      out.emplace_back(ray.x(), ray.y());
    } else {
      const Eigen::Vector3f mapped = m * ray;
      out.emplace_back(mapped.x(), mapped.y());
    }
  }
  return out;
}

}  // namespace Ombrivance::Geometry
