#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>

namespace Ombrivance::Geometry {

ProjectionModel StringToProjectionModel(const std::string& name) {
  std::string upper;
  upper.reserve(name.size());
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "PINHOLE") return ProjectionModel::kPinhole;
  if (upper == "FISHEYE") return ProjectionModel::kFisheye;
  if (upper == "FISHEYE624") return ProjectionModel::kFisheye624;
  return ProjectionModel::kUnknown;
}

std::string ProjectionModelToString(ProjectionModel model) {
  switch (model) {
    case ProjectionModel::kPinhole: return "PINHOLE";
    case ProjectionModel::kFisheye: return "FISHEYE";
    case ProjectionModel::kFisheye624: return "FISHEYE624";
    default: return "UNKNOWN";
  }
}

std::string ProjectionModelEnumName(ProjectionModel model) {
  switch (model) {
    case ProjectionModel::kPinhole: return "kPinhole";
    case ProjectionModel::kFisheye: return "kFisheye";
    case ProjectionModel::kFisheye624: return "kFisheye624";
    default: return "";
  }
}

ICamCalibrationInterface::ICamCalibrationInterface(const Eigen::Matrix3f& intrinsics, std::vector<float> distortion,
                                                   std::size_t count, int width, int height, ProjectionModel model)
    : intrinsics_(intrinsics),
      distortion_(std::move(distortion)),
      inverseIntrinsics_(intrinsics.inverse()),
      width_(width),
      height_(height),
      cvIntrinsics_(3, 3, CV_32F),
      projectionModel_(model),
      depthIsThirdRow_(intrinsics(2, 0) == 0.0f && intrinsics(2, 1) == 0.0f && intrinsics(2, 2) == 1.0f) {
  distortion_.resize(count, 0.0f);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) cvIntrinsics_.at<float>(r, c) = intrinsics_(r, c);
}

std::pair<cv::Mat, cv::Mat> ICamCalibrationInterface::ComputeUndistortionMaps(
    const Eigen::Matrix3f& new_camera_matrix, unsigned width, unsigned height) const {
  const Eigen::Matrix3f minv = new_camera_matrix.inverse();
  std::vector<cv::Point3f> rays;
  rays.reserve(static_cast<std::size_t>(width) * height);
  for (unsigned i = 0; i < height; ++i) {
    for (unsigned j = 0; j < width; ++j) {
      const Eigen::Vector3f ray = minv * Eigen::Vector3f(static_cast<float>(j), static_cast<float>(i), 1.0f);
      rays.emplace_back(ray.x(), ray.y(), ray.z());
    }
  }
  cv::Mat mapX(static_cast<int>(height), static_cast<int>(width), CV_32F);
  cv::Mat mapY(static_cast<int>(height), static_cast<int>(width), CV_32F);
  if (rays.empty()) return {mapX, mapY};
  const ProjectionResult projected = ProjectPoints(rays, Pose::Identity(), false);
  std::size_t n = 0;
  for (unsigned i = 0; i < height; ++i) {
    for (unsigned j = 0; j < width; ++j, ++n) {
      mapX.at<float>(static_cast<int>(i), static_cast<int>(j)) = projected.points[n].x;
      mapY.at<float>(static_cast<int>(i), static_cast<int>(j)) = projected.points[n].y;
    }
  }
  return {mapX, mapY};
}

bool ICamCalibrationInterface::IsEqual(const ICamCalibrationInterface& other) const {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!(intrinsics_(r, c) == other.intrinsics_(r, c))) return false;
  if (distortion_.size() != other.distortion_.size()) return false;
  for (std::size_t i = 0; i < distortion_.size(); ++i)
    if (!(distortion_[i] == other.distortion_[i])) return false;
  return width_ == other.width_ && height_ == other.height_ && projectionModel_ == other.projectionModel_;
}

std::ostream& ICamCalibrationInterface::Print(std::ostream& os) const {
  os << "\nProjection Model:\n" << ProjectionModelEnumName(projectionModel_) << "\nIntrinsics Matrix:\n"
     << intrinsics_ << "\n"
     << "\nDistortion Coefficients: ";
  for (float d : distortion_) os << d << ",";
  os << "\nwidth: " << width_ << "\nheight: " << height_ << "\n";
  return os;
}

float ComputeRmsReprojectionError(const std::vector<cv::Point3f>& object_points,
                                  const std::vector<cv::Point2f>& image_points,
                                  const std::shared_ptr<ICamCalibrationInterface>& camera, const Pose& pose) {
  const ProjectionResult result = camera->ProjectPoints(object_points, pose, false);
  float sum = 0.0f;
  const std::size_t n = result.points.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float dx = image_points.at(i).x - result.points[i].x;
    const float dy = image_points.at(i).y - result.points[i].y;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / static_cast<float>(n));
}

void ICamCalibrationInterface::MarkInFront(std::span<const Eigen::Vector3f> points, const Pose& pose,
                                           std::span<bool> valid) const {
  // With (0, 0, 1) under the intrinsics the projection's depth row is the pose's third row: the
  // products with the zeros add nothing but signed zeros, which cannot change a depth's sign, as
  // long as the pose is finite (a sum of its first three rows overflowing only sends it the long way).
  const Eigen::Matrix4f m = pose.GetMatrix();
  Eigen::Matrix<float, 1, 4> depthRow = m.row(2);
  if (!depthIsThirdRow_ || !std::isfinite(m.topRows<3>().sum())) depthRow = ComputeProjectionMatrix(pose, intrinsics_).row(2);
  const float d0 = depthRow(0), d1 = depthRow(1), d2 = depthRow(2), d3 = depthRow(3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The four products summed in any order differ from the dot product's sum by less than
    // 4e-7 of their magnitudes' sum, so a sum beyond that has the dot product's sign; nearer
    // zero (or not finite) the dot product decides.
    const float p0 = d0 * points[i].x(), p1 = d1 * points[i].y(), p2 = d2 * points[i].z();
    const float sum = (p0 + p1) + (p2 + d3);
    const float magnitude = (std::abs(p0) + std::abs(p1)) + (std::abs(p2) + std::abs(d3));
    if (std::abs(sum) > 1e-6f * magnitude && magnitude <= std::numeric_limits<float>::max()) {
      valid[i] = sum > 0.0f;
    } else {
      const Eigen::Vector4f h(points[i].x(), points[i].y(), points[i].z(), 1.0f);
      valid[i] = !(depthRow.dot(h.transpose()) <= 0.0f);
    }
  }
}

namespace detail {
void PoseToCv(const Pose& pose, cv::Mat& rvec, cv::Mat& tvec) {
  const Eigen::Matrix3f r = pose.GetRotation();
  cv::Mat rm(3, 3, CV_32F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rm.at<float>(i, j) = r(i, j);
  cv::Rodrigues(rm, rvec);
  const Eigen::Vector3f t = pose.GetTranslation();
  tvec = (cv::Mat_<float>(3, 1) << t.x(), t.y(), t.z());
}

namespace {

// Whether `v` rounds to the same float as every value within `margin` of it.
bool RoundsSafely(double v, double margin) {
  const float f = static_cast<float>(v);
  if (!std::isfinite(f)) return false;
  const double below = 0.5 * (static_cast<double>(f) + std::nextafter(f, -std::numeric_limits<float>::infinity()));
  const double above = 0.5 * (static_cast<double>(f) + std::nextafter(f, std::numeric_limits<float>::infinity()));
  return v - margin > below && v + margin < above;
}

}  // namespace

bool FloatRotationVector(const Eigen::Matrix3f& rotation, cv::Vec3f& rvec) {
  // cv::Rodrigues takes the nearest orthogonal matrix (by SVD) and reads the angle and axis off it,
  // in doubles, then rounds to floats. The nearest orthogonal matrix is the polar factor, which
  // Newton's iteration X <- (X + X^-T) / 2 reaches from a near-rotation in a few steps; both agree
  // to a few double roundings, which the float rounding hides unless a value lies within that
  // error of a rounding boundary. Such values, and matrices far from a rotation, are left to OpenCV.
  Eigen::Matrix3d x = rotation.cast<double>();
  if (!x.allFinite() || (x.array().abs() > 1.0 + 1e-3).any()) return false;
  for (int it = 0; it < 4; ++it) {
    Eigen::Matrix3d cofactor;
    cofactor.row(0) = x.row(1).cross(x.row(2));
    cofactor.row(1) = x.row(2).cross(x.row(0));
    cofactor.row(2) = x.row(0).cross(x.row(1));
    const double det = x.row(0).dot(cofactor.row(0));
    if (!(std::abs(det - 1.0) < 1e-3)) return false;
    x = 0.5 * (x + cofactor / det);
  }
  const double rx = x(2, 1) - x(1, 2), ry = x(0, 2) - x(2, 0), rz = x(1, 0) - x(0, 1);
  const double s = std::sqrt((rx * rx + ry * ry + rz * rz) * 0.25);
  const double c = std::clamp((x(0, 0) + x(1, 1) + x(2, 2) - 1) * 0.5, -1.0, 1.0);
  // Near no turn and near a half turn the angle is ill-conditioned (and OpenCV takes other branches).
  if (s < 1e-3) return false;
  const double theta = std::acos(c);
  const double scale = theta / (2 * s);
  // Each element of the polar factor is off by at most ~1e-14 between the two ways; the axis and
  // angle carry that divided by sin(theta).
  const double margin = 1e-14 * (theta + 2.0) / s;
  const double v[3] = {rx * scale, ry * scale, rz * scale};
  for (int i = 0; i < 3; ++i) {
    if (!RoundsSafely(v[i], margin)) return false;
    rvec[i] = static_cast<float>(v[i]);
  }
  return true;
}

const Eigen::Matrix3d& RotationAsOpenCvApplies(const Pose& pose, ProjectionRotation& rotation) {
  const Eigen::Matrix3f r = pose.GetRotation();
  if (rotation.derived && (rotation.rotation.array() == r.array()).all()) return rotation.applied;
  cv::Vec3f rvec;
  if (!FloatRotationVector(r, rvec)) {
    cv::Matx33f rm;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rm(i, j) = r(i, j);
    cv::Rodrigues(rm, rvec);
  }
  // Back to a matrix as OpenCV does it: cos(theta) I + (1 - cos(theta)) n n' + sin(theta) [n]x.
  double x = rvec[0], y = rvec[1], z = rvec[2];
  const double theta = std::sqrt(x * x + y * y + z * z);
  Eigen::Matrix3d& a = rotation.applied;
  if (theta < std::numeric_limits<double>::epsilon()) {
    a.setIdentity();
  } else {
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const double c1 = 1.0 - c;
    const double inverse = 1.0 / theta;
    x *= inverse;
    y *= inverse;
    z *= inverse;
    // Products in OpenCV's order (n n' first), so the result matches it to the last bit.
    const double xx = x * x, xy = x * y, xz = x * z, yy = y * y, yz = y * z, zz = z * z;
    a << c + c1 * xx, c1 * xy - s * z, c1 * xz + s * y,  //
        c1 * xy + s * z, c + c1 * yy, c1 * yz - s * x,    //
        c1 * xz - s * y, c1 * yz + s * x, c + c1 * zz;
  }
  rotation.rotation = r;
  rotation.derived = true;
  return a;
}
}  // namespace detail

}  // namespace Ombrivance::Geometry
