// Rigid poses and the conversions between the client's frames and the library's.
#pragma once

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
// ConvertPoseUnityCv(Pose(0, rotation)).GetQuaternion(), bit for bit, without building either pose.
Eigen::Quaternionf ConvertRotationUnityCv(const Eigen::Quaternionf& rotation);
Pose ConvertPoseFlipZ(const Pose& pose);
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
