// The glasses' stereo camera calibration.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/pose.h"

namespace Ombrivance::Geometry {

// The glasses' two cameras: a shared model and the pose in the head frame of each.
class VidorCameraCalibration {
 public:
  VidorCameraCalibration() = default;
  VidorCameraCalibration(std::shared_ptr<ICamCalibrationInterface> left, std::shared_ptr<ICamCalibrationInterface> right,
                         const Pose& left_extrinsics, const Pose& right_extrinsics);

  std::shared_ptr<ICamCalibrationInterface> GetLeftCamCalibration() const { return left_; }
  std::shared_ptr<ICamCalibrationInterface> GetRightCamCalibration() const { return right_; }
  Pose GetLeftExtrinsics() const { return leftExtrinsics_; }
  Pose GetRightExtrinsics() const { return rightExtrinsics_; }
  void SetLeftExtrinsics(const Pose& pose) { leftExtrinsics_ = pose; }
  void SetRightExtrinsics(const Pose& pose) { rightExtrinsics_ = pose; }

  // `pose` (world frame) seen from the chosen camera of a head at `head_pose`: RelativePose(head_pose,
  // pose) carried by HeadToCamera(right).
  Pose TransformToCamera(const Pose& pose, const Pose& head_pose, bool right) const;
  // The transform from the head frame into the chosen camera's frame.
  Pose HeadToCamera(bool right) const { return (right ? rightExtrinsics_ : leftExtrinsics_).Inverse(); }
  // Head-frame points from pixel pairs matched by index; the pixels are taken as they are.
  std::vector<cv::Point3f> TriangulatePoints(const std::vector<cv::Point2f>& left_points,
                                             const std::vector<cv::Point2f>& right_points) const;
  bool IsEqual(const VidorCameraCalibration& other) const;
  std::string ToString() const;
  // Debug aid: the axes of inverse(E) * inverse(first) * second in the chosen camera's view.
  cv::Mat DrawPoseInCamera(const Pose& first_pose, const Pose& second_pose, const cv::Mat& image,
                           bool right) const;

 private:
  std::shared_ptr<ICamCalibrationInterface> left_;
  std::shared_ptr<ICamCalibrationInterface> right_;
  Pose leftExtrinsics_ = Pose::Identity();
  Pose rightExtrinsics_ = Pose::Identity();
};

std::ostream& operator<<(std::ostream& os, const VidorCameraCalibration& calibration);

std::shared_ptr<VidorCameraCalibration> GetDefaultVidorCameraCalibration();

}  // namespace Ombrivance::Geometry

namespace YAML {

template <>
struct convert<Ombrivance::Geometry::ProjectionModel> {
  static bool decode(const Node& node, Ombrivance::Geometry::ProjectionModel& rhs);
};

template <>
struct convert<std::shared_ptr<Ombrivance::Geometry::ICamCalibrationInterface>> {
  static bool decode(const Node& node, std::shared_ptr<Ombrivance::Geometry::ICamCalibrationInterface>& rhs);
};

template <>
struct convert<Ombrivance::Geometry::VidorCameraCalibration> {
  static bool decode(const Node& node, Ombrivance::Geometry::VidorCameraCalibration& rhs);
};

}  // namespace YAML
