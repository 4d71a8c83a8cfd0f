// What every camera model does: project, undistort, and tell its projection model.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "geometry/pose.h"

namespace Ombrivance::Geometry {

enum class ProjectionModel : std::uint8_t { kPinhole = 0, kFisheye = 1, kFisheye624 = 2, kUnknown = 255 };

// Case-insensitive; 255 for anything but the three model names.
ProjectionModel StringToProjectionModel(const std::string& name);
std::string ProjectionModelToString(ProjectionModel model);
// "kPinhole", "kFisheye", "kFisheye624"; empty for other values.
std::string ProjectionModelEnumName(ProjectionModel model);

struct ProjectionResult {
  std::vector<cv::Point2f> points;
  std::vector<bool> valid;
};

// The most points ProjectOutline takes: the corners of a box.
inline constexpr std::size_t kMaxOutlinePoints = 8;

// What a model derives from a camera-frame rotation before it projects, kept so that outlines under
// the same rotation (every track of one frame) derive it once.
struct ProjectionRotation {
  bool derived = false;
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Zero();  // the pose's rotation it was derived from
  Eigen::Matrix3d applied = Eigen::Matrix3d::Zero();   // the rotation the projection applies
};

// One camera: intrinsics, distortion and image size. Immutable once built.
class ICamCalibrationInterface {
 public:
  virtual ~ICamCalibrationInterface() = default;
  // `pose` carries the points into the camera frame.
  virtual ProjectionResult ProjectPoints(const std::vector<cv::Point3f>& points, const Pose& pose,
                                         bool check_validity) const = 0;
  // The pixels and in-front flags ProjectPoints(points, pose, true) gives, for at most
  // kMaxOutlinePoints points, with fixed-size arithmetic and no allocation. `rotation` is reused
  // while the pose's rotation is the one it was derived from.
  virtual void ProjectOutline(std::span<const Eigen::Vector3f> points, const Pose& pose, ProjectionRotation& rotation,
                              std::span<cv::Point2f> pixels, std::span<bool> valid) const = 0;
  virtual std::vector<cv::Point2f> UndistortPoints(const std::vector<cv::Point2f>& points,
                                                   const Eigen::Matrix3f& new_camera_matrix) const = 0;
  virtual std::pair<cv::Mat, cv::Mat> ComputeUndistortionMaps(const Eigen::Matrix3f& new_camera_matrix,
                                                              unsigned width, unsigned height) const;
  virtual bool IsEqual(const ICamCalibrationInterface& other) const;
  virtual std::ostream& Print(std::ostream& os) const;

  const Eigen::Matrix3f& GetIntrinsics() const { return intrinsics_; }
  const Eigen::Matrix3f& GetInverseIntrinsics() const { return inverseIntrinsics_; }
  const std::vector<float>& GetDistortion() const { return distortion_; }
  std::int32_t GetWidth() const { return width_; }
  std::int32_t GetHeight() const { return height_; }
  const cv::Mat& GetCvIntrinsics() const { return cvIntrinsics_; }
  ProjectionModel GetProjectionModel() const { return projectionModel_; }

 protected:
  ICamCalibrationInterface(const Eigen::Matrix3f& intrinsics, std::vector<float> distortion, std::size_t count,
                           int width, int height, ProjectionModel model);

  Eigen::Matrix3f intrinsics_;
  std::vector<float> distortion_;
  Eigen::Matrix3f inverseIntrinsics_;
  std::int32_t width_;
  std::int32_t height_;
  cv::Mat cvIntrinsics_;
  ProjectionModel projectionModel_;
  bool depthIsThirdRow_;  // the intrinsics' last row is (0, 0, 1)

  // Whether each point lies in front of the camera, as ComputePointsBehindCamera decides it.
  void MarkInFront(std::span<const Eigen::Vector3f> points, const Pose& pose, std::span<bool> valid) const;
};

float ComputeRmsReprojectionError(const std::vector<cv::Point3f>& object_points,
                                  const std::vector<cv::Point2f>& image_points,
                                  const std::shared_ptr<ICamCalibrationInterface>& camera, const Pose& pose);

namespace detail {
// Rodrigues vector and translation of a pose, as OpenCV takes them.
void PoseToCv(const Pose& pose, cv::Mat& rvec, cv::Mat& tvec);
// The rotation OpenCV's projections apply for `pose`'s rotation: its rotation vector (in floats,
// as PoseToCv gives it) turned back into a matrix in doubles. Derived only when `rotation` holds
// another rotation.
// The rotation vector cv::Rodrigues gives for `rotation`, without its SVD; false (and `rvec`
// untouched) where that answer cannot be vouched for to the last bit.
bool FloatRotationVector(const Eigen::Matrix3f& rotation, cv::Vec3f& rvec);
const Eigen::Matrix3d& RotationAsOpenCvApplies(const Pose& pose, ProjectionRotation& rotation);
}  // namespace detail

}  // namespace Ombrivance::Geometry
