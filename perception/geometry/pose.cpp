#include "geometry/pose.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "math/utils/math_utils.h"
#include "utils/file_utils/file_writer.h"

namespace Ombrivance::Geometry {
namespace {

using ReadOut::Entries;
using ReadOut::EntriesOf;
using ReadOut::QuaternionOf;

Eigen::Matrix4f Compose(const Eigen::Vector3f& t, const Eigen::Matrix3f& r) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Zero();
  m.block<3, 3>(0, 0) = r;
  m.block<3, 1>(0, 3) = t;
  m(3, 3) = 1.0f;
  return m;
}

Eigen::Matrix3f RotationFromQuaternion(const Eigen::Quaternionf& q) {
  const Entries e = EntriesOf(q);
  Eigen::Matrix3f r;
  r << e.m[0][0], e.m[0][1], e.m[0][2], e.m[1][0], e.m[1][1], e.m[1][2], e.m[2][0], e.m[2][1], e.m[2][2];
  return r;
}

// C * M * C for the diagonal C of one -1 at `axis`: row and column `axis` change sign, the entry on
// both keeps it. Sign changes rather than a matrix product: no rounding, and a non-finite entry
// stays in its own place.
Pose Conjugated(const Pose& pose, int axis) {
  Eigen::Matrix4f m = pose.GetMatrix();
  m.row(axis) = -m.row(axis);
  m.col(axis) = -m.col(axis);
  return Pose(m);
}

Eigen::Quaternionf QuaternionOf(const Eigen::Matrix3f& r) {
  return QuaternionOf(Entries{{{r(0, 0), r(0, 1), r(0, 2)}, {r(1, 0), r(1, 1), r(1, 2)}, {r(2, 0), r(2, 1), r(2, 2)}}});
}

}  // namespace

Pose::Pose(const Eigen::Vector3f& translation, const Eigen::Matrix3f& rotation)
    : matrix_(Compose(translation, rotation)), translation_(translation), rotation_(rotation) {}

Pose::Pose(const Eigen::Vector3f& translation, const Eigen::Quaternionf& rotation)
    : Pose(translation, RotationFromQuaternion(rotation)) {}

Pose::Pose(const Eigen::Matrix4f& matrix)
    : matrix_(matrix), translation_(matrix.block<3, 1>(0, 3)), rotation_(matrix.block<3, 3>(0, 0)) {}

Pose::Pose(const std::vector<float>& values) : Pose(Math::Utils::SetMatrix4FromVector(values)) {}

Eigen::Quaternionf Pose::GetQuaternion() const { return QuaternionOf(rotation_); }

void Pose::SetTranslation(const Eigen::Vector3f& translation) {
  translation_ = translation;
  matrix_.block<3, 1>(0, 3) = translation;
  cachedInverse_.setZero();
}

void Pose::SetRotation(const Eigen::Matrix3f& rotation) {
  rotation_ = rotation;
  matrix_.block<3, 3>(0, 0) = rotation;
  cachedInverse_.setZero();
}

void Pose::SetRotation(const Eigen::Quaternionf& rotation) { SetRotation(RotationFromQuaternion(rotation)); }

Pose Pose::operator*(const Pose& other) const { return Pose(Eigen::Matrix4f(matrix_ * other.matrix_)); }

Pose Pose::Inverse() const {
  if ((cachedInverse_.array() == 0.0f).all()) cachedInverse_ = matrix_.inverse();
  return Pose(cachedInverse_);
}

bool Pose::operator==(const Pose& other) const {
  for (int i = 0; i < 3; ++i) {
    if (!(translation_(i) == other.translation_(i))) return false;
    for (int j = 0; j < 3; ++j) {
      if (!(rotation_(i, j) == other.rotation_(i, j))) return false;
    }
  }
  return true;
}

std::string Pose::ToString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Pose& pose) {
  const Eigen::Vector3f t = pose.GetTranslation();
  const Eigen::Quaternionf q = pose.GetQuaternion();
  os << "translation:" << t.x() << "," << t.y() << "," << t.z() << "\n"
     << "rotation:" << q.x() << "," << q.y() << "," << q.z() << "," << q.w() << "\n";
  return os;
}

Pose ComposePoses(const Pose& a, const Pose& b) { return a * b; }

Pose RelativePose(const Pose& reference, const Pose& pose) { return reference.Inverse() * pose; }

Pose TransformPose(const Pose& pose, const Pose& transform) { return transform * pose; }

Pose ConvertPoseUnityCv(const Pose& pose) { return Conjugated(pose, 1); }

void ConvertPoseUnityCvParts(const Pose& pose, Eigen::Vector3f& translation, Eigen::Quaternionf& rotation) {
  // Flipping y conjugates the rotation by diag(1,-1,1): its diagonal is unchanged, and the
  // quaternion becomes (w,-x,y,-z) up to the sign GetQuaternion picks from that diagonal (w, else
  // the component of the largest diagonal entry, positive), so the answer matches bit for bit.
  const Eigen::Matrix3f r = pose.GetRotation();
  const Eigen::Quaternionf q = pose.GetQuaternion();
  float sign = 1.0f;
  if (!(r(0, 0) + r(1, 1) + r(2, 2) > 0.0f)) {
    int i = 0;
    if (r(1, 1) > r(0, 0)) i = 1;
    if (r(2, 2) > r(i, i)) i = 2;
    if (i != 1) sign = -1.0f;
  }
  rotation = Eigen::Quaternionf(sign * q.w(), -sign * q.x(), sign * q.y(), -sign * q.z());
  const Eigen::Vector3f t = pose.GetTranslation();
  translation = Eigen::Vector3f(t.x(), -t.y(), t.z());
}

Pose ConvertPoseFlipZ(const Pose& pose) { return Conjugated(pose, 2); }

bool HasValidRotation(const Pose& pose, float tolerance) {
  return std::abs(1.0f - std::abs(pose.GetRotation().determinant())) < tolerance;
}

Eigen::Quaternionf EulerToQuaternion(float a, float b, float c) {
  const Eigen::Quaternionf qx(Eigen::AngleAxisf(a, Eigen::Vector3f::UnitX()));
  const Eigen::Quaternionf qy(Eigen::AngleAxisf(b, Eigen::Vector3f::UnitY()));
  const Eigen::Quaternionf qz(Eigen::AngleAxisf(c, Eigen::Vector3f::UnitZ()));
  return qx * qy * qz;
}

float DegToRad(float x) { return x * 3.1415927f / 180.0f; }

float RadToDeg(float x) { return x * 180.0f / 3.1415927f; }

void WritePoseCsvLine(std::ostream& os, const Pose& pose, std::uint64_t timestamp) {
  const Eigen::Vector3f t = pose.GetTranslation();
  const Eigen::Quaternionf q = pose.GetQuaternion();
  os << timestamp << "," << t.x() << "," << t.y() << "," << t.z() << "," << q.x() << "," << q.y() << ","
     << q.z() << "," << q.w() << std::endl;
}

std::ostream& operator<<(std::ostream& os, const BBoxLTRB& box) {
  os << "BBoxLTRB{ left: " << box.left << ", top: " << box.top << ", right: " << box.right
     << ", bottom: " << box.bottom << " }";
  return os;
}

BBoxLTRB ComputeBoundingBox(const std::vector<cv::Point2f>& points) {
  BBoxLTRB box(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
               std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest());
  for (const auto& p : points) {
    if (p.x < box.left) box.left = p.x;
    if (p.y < box.top) box.top = p.y;
    if (box.right < p.x) box.right = p.x;
    if (box.bottom < p.y) box.bottom = p.y;
  }
  return box;
}

bool IsPointInsideImage(const cv::Point2f& point, unsigned width, unsigned height) {
  return point.x >= 0.0f && point.x < static_cast<float>(width) && point.y >= 0.0f &&
         point.y < static_cast<float>(height);
}

bool ArePointsInsideImage(const std::vector<cv::Point2f>& points, int rows, int cols) {
  for (const auto& p : points) {
    if (!(p.x >= 0.0f && p.x <= static_cast<float>(cols) && p.y >= 0.0f && p.y <= static_cast<float>(rows))) {
      return false;
    }
  }
  return true;
}

Eigen::Matrix<float, 3, 4> ComputeProjectionMatrix(const Pose& pose, const Eigen::Matrix3f& K) {
  return K * pose.GetMatrix().topRows<3>();
}

std::vector<bool> ComputePointsBehindCamera(const Eigen::Matrix3f& K, const Pose& pose,
                                            const std::vector<cv::Point3f>& points) {
  const Eigen::Matrix<float, 3, 4> p = ComputeProjectionMatrix(pose, K);
  Eigen::Matrix<float, 4, Eigen::Dynamic> homogeneous(4, static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    homogeneous.col(static_cast<Eigen::Index>(i)) << points[i].x, points[i].y, points[i].z, 1.0f;
  }
  const Eigen::RowVectorXf depth = p.row(2) * homogeneous;
  std::vector<bool> behind(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) behind[i] = depth(static_cast<Eigen::Index>(i)) <= 0.0f;
  return behind;
}

bool ArePointsInFrontOfCamera(const Pose& pose, const Eigen::Matrix3f& K, const std::vector<cv::Point3f>& points) {
  for (bool behind : ComputePointsBehindCamera(K, pose, points)) {
    if (behind) return false;
  }
  return true;
}

Eigen::Vector3f UnprojectPixel(float u, float v, float depth, const Eigen::Matrix3f& K,
                               const Eigen::Matrix4f& transform) {
  const Eigen::Matrix3f kinv = K.inverse();
  const Eigen::Vector3f xc = depth * (kinv * Eigen::Vector3f(u, v, 1.0f));
  const Eigen::Vector4f x = transform * Eigen::Vector4f(xc.x(), xc.y(), xc.z(), 1.0f);
  return x.head<3>() / x(3);
}

float BoxSumFromIntegral(int row, int col, int radius, const cv::Mat& integral) {
  const int r1 = std::min(row + radius + 1, integral.rows - 1);
  const int r0 = std::max(row - radius, 0);
  const int c1 = std::min(col + radius + 1, integral.cols - 1);
  const int c0 = std::max(col - radius, 0);
  return integral.at<float>(r1, c1) - integral.at<float>(r1, c0) - integral.at<float>(r0, c1) +
         integral.at<float>(r0, c0);
}

void SaveMatrixToFile(const std::string& path, const Eigen::MatrixXf& matrix) {
  std::ostringstream text;
  text << matrix;
  const Utils::WriteOutcome written = Utils::WriteFileAtomically(path, text.str());
  if (!written.opened) throw std::runtime_error("Could not open file for writing: " + path);
  if (!written) throw std::runtime_error("Could not write file: " + path);
}

}  // namespace Ombrivance::Geometry
