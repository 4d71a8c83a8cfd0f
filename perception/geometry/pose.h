// Rigid poses and the conversions between the client's frames and the library's.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace Ombrivance::Geometry {

// Rigid transform p_ref = R * p + t, kept both as a 4x4 matrix and as its parts.
class Pose {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Pose(const Eigen::Vector3f& translation, const Eigen::Matrix3f& rotation);
  // The quaternion is normalised first when its norm is positive.
  Pose(const Eigen::Vector3f& translation, const Eigen::Quaternionf& rotation);
  explicit Pose(const Eigen::Matrix4f& matrix);
  // Sixteen values, row by row.
  explicit Pose(const std::vector<float>& values);

  static Pose Identity() { return Pose(Eigen::Vector3f::Zero(), Eigen::Matrix3f::Identity()); }

  Eigen::Matrix4f GetMatrix() const { return matrix_; }
  Eigen::Vector3f GetTranslation() const { return translation_; }
  Eigen::Matrix3f GetRotation() const { return rotation_; }
  Eigen::Quaternionf GetQuaternion() const;

  void SetTranslation(const Eigen::Vector3f& translation);
  void SetRotation(const Eigen::Matrix3f& rotation);
  void SetRotation(const Eigen::Quaternionf& rotation);

  Pose operator*(const Pose& other) const;
  // Logically const: the inverse is computed once and kept until the pose changes.
  Pose Inverse() const;

  bool operator==(const Pose& other) const;
  std::string ToString() const;

 private:
  Eigen::Matrix4f matrix_;
  mutable Eigen::Matrix4f cachedInverse_ = Eigen::Matrix4f::Zero();  // all zero: not computed yet
  Eigen::Vector3f translation_;
  Eigen::Matrix3f rotation_;
};

std::ostream& operator<<(std::ostream& os, const Pose& pose);

Pose ComposePoses(const Pose& a, const Pose& b);
// `pose` expressed in the frame of `reference`.
Pose RelativePose(const Pose& reference, const Pose& pose);
Pose TransformPose(const Pose& pose, const Pose& transform);
// Between the client's frame (y up) and the camera frame (y down); its own inverse.
Pose ConvertPoseUnityCv(const Pose& pose);
// The translation and quaternion ConvertPoseUnityCv(pose) has, without building that pose.
void ConvertPoseUnityCvParts(const Pose& pose, Eigen::Vector3f& translation, Eigen::Quaternionf& rotation);
Pose ConvertPoseFlipZ(const Pose& pose);

#if defined(_MSC_VER)
#define POSE_INLINE __forceinline
#else
#define POSE_INLINE inline __attribute__((always_inline))
#endif

// The steps of the rotation read-out that Pose and the head-pose read share.
namespace ReadOut {

// The nine entries of a rotation, row by row, as plain floats.
struct Entries {
  float m[3][3];
};

// The rotation of q, normalised first when its norm is positive. Each component is divided on its
// own, as the division of the coefficient vector does, without a copy of q in memory.
POSE_INLINE Entries EntriesOf(const Eigen::Quaternionf& q) {
  float x = q.x(), y = q.y(), z = q.z(), w = q.w();
  // The squared norm in the order of the vectorised sum of the coefficients (x, y, z, w): the first
  // with the third and the second with the fourth, then the two sums; on the components apart.
  const float n2 = (x * x + z * z) + (y * y + w * w);
  if (n2 > 0.0f) {
    const float n = std::sqrt(n2);
    x /= n;
    y /= n;
    z /= n;
    w /= n;
  }
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// The components a read-out from the diagonal entry i takes, where j and k follow i in turn: the
// entries are passed by name so that they stay in registers rather than in an array read by index.
struct FromDiagonal {
  float qi, w, qj, qk;
};

POSE_INLINE FromDiagonal FromLargestDiagonal(float rii, float rjj, float rkk, float rkj, float rjk, float rji, float rij,
                                              float rki, float rik) {
  const float s = std::sqrt(rii - rjj - rkk + 1.0f);
  const float f = 0.5f / s;
  return {s * 0.5f, (rkj - rjk) * f, (rji + rij) * f, (rki + rik) * f};
}

// The read-out of Pose::GetQuaternion: from the trace when it is positive, otherwise from the
// largest diagonal entry (the first of equal ones).
POSE_INLINE Eigen::Quaternionf QuaternionOf(const Entries& e) {
  const auto& r = e.m;
  const float trace = r[0][0] + r[1][1] + r[2][2];
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f);
    const float f = 0.5f / s;
    return Eigen::Quaternionf(s * 0.5f, (r[2][1] - r[1][2]) * f, (r[0][2] - r[2][0]) * f, (r[1][0] - r[0][1]) * f);
  }
  const bool first = !(r[1][1] > r[0][0]);
  if (first ? !(r[2][2] > r[0][0]) : !(r[2][2] > r[1][1])) {
    if (first) {
      const FromDiagonal d = FromLargestDiagonal(r[0][0], r[1][1], r[2][2], r[2][1], r[1][2], r[1][0], r[0][1], r[2][0], r[0][2]);
      return Eigen::Quaternionf(d.w, d.qi, d.qj, d.qk);
    }
    const FromDiagonal d = FromLargestDiagonal(r[1][1], r[2][2], r[0][0], r[0][2], r[2][0], r[2][1], r[1][2], r[0][1], r[1][0]);
    return Eigen::Quaternionf(d.w, d.qk, d.qi, d.qj);
  }
  const FromDiagonal d = FromLargestDiagonal(r[2][2], r[0][0], r[1][1], r[1][0], r[0][1], r[0][2], r[2][0], r[1][2], r[2][1]);
  return Eigen::Quaternionf(d.w, d.qj, d.qk, d.qi);
}

}  // namespace ReadOut

// ConvertPoseUnityCv(Pose(0, rotation)).GetQuaternion(), bit for bit, without building either pose.
// Inline: the head-pose read keeps the answer in registers, where a call would hand it back through
// memory written a float at a time and read back whole, which the processor cannot forward.
POSE_INLINE Eigen::Quaternionf ConvertRotationUnityCv(const Eigen::Quaternionf& rotation) {
  // The rotation Pose(0, rotation) holds, then what ConvertPoseUnityCv does to it (row and column 1
  // change sign, their shared entry keeps it), then the read-out.
  ReadOut::Entries e = ReadOut::EntriesOf(rotation);
  e.m[0][1] = -e.m[0][1];
  e.m[1][0] = -e.m[1][0];
  e.m[1][2] = -e.m[1][2];
  e.m[2][1] = -e.m[2][1];
  return ReadOut::QuaternionOf(e);
}

bool HasValidRotation(const Pose& pose, float tolerance);
Eigen::Quaternionf EulerToQuaternion(float a, float b, float c);
float DegToRad(float x);
float RadToDeg(float x);
void WritePoseCsvLine(std::ostream& os, const Pose& pose, std::uint64_t timestamp);

struct BBoxXYWH {
  float x = 0, y = 0, width = 0, height = 0;
};

struct BBoxLTRB {
  float left = 0, top = 0, right = 0, bottom = 0;
  BBoxLTRB() = default;
  BBoxLTRB(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}
  explicit BBoxLTRB(const BBoxXYWH& box)
      : left(box.x), top(box.y), right(box.x + box.width), bottom(box.y + box.height) {}
  BBoxXYWH ToXYWH() const { return {left, top, right - left, bottom - top}; }
  bool operator==(const BBoxLTRB& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

std::ostream& operator<<(std::ostream& os, const BBoxLTRB& box);

BBoxLTRB ComputeBoundingBox(const std::vector<cv::Point2f>& points);
bool IsPointInsideImage(const cv::Point2f& point, unsigned width, unsigned height);
bool ArePointsInsideImage(const std::vector<cv::Point2f>& points, int rows, int cols);
Eigen::Matrix<float, 3, 4> ComputeProjectionMatrix(const Pose& pose, const Eigen::Matrix3f& K);
std::vector<bool> ComputePointsBehindCamera(const Eigen::Matrix3f& K, const Pose& pose,
                                            const std::vector<cv::Point3f>& points);
bool ArePointsInFrontOfCamera(const Pose& pose, const Eigen::Matrix3f& K, const std::vector<cv::Point3f>& points);
Eigen::Vector3f UnprojectPixel(float u, float v, float depth, const Eigen::Matrix3f& K,
                               const Eigen::Matrix4f& transform);
float BoxSumFromIntegral(int row, int col, int radius, const cv::Mat& integral);
void SaveMatrixToFile(const std::string& path, const Eigen::MatrixXf& matrix);

}  // namespace Ombrivance::Geometry
