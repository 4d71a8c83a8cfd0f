// An object's poses in the cameras from its detected keypoints.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/keypoint.h"
#include "localization/localization_score/localization_score_calculator.h"
#include "localization/object_localization.h"
#include "localization/pose_in_camera_estimation.h"

namespace Ombrivance::Geometry {

// One detection's keypoints (x, y in raw pixels, confidence); keypoint i is model keypoint i.
using KeypointsDetection = std::span<const Keypoint>;

// Turns detected 2D keypoints of a known object into scored poses in the headset frame.
class KeypointsLocalization {
 public:
  // `config` is the "pose_estimation" section; YAML errors leave this call.
  bool Initialize(std::shared_ptr<VidorCameraCalibration> calibration, const std::vector<Eigen::Vector3f>& keypoints,
                  const std::array<Eigen::Vector3f, 4>& corners, const YAML::Node& config);
  // One record per detection, the left ones first; priors go unchanged to that camera's estimator.
  std::vector<ObjectLocalization> Localize(const std::vector<KeypointsDetection>& left_detections,
                                           const std::vector<KeypointsDetection>& right_detections,
                                           const std::optional<Pose>& left_prior,
                                           const std::optional<Pose>& right_prior);
  // The pose in the camera frame, scored; identity with score 0 when there is none.
  ObjectLocalization LocalizeDetection(KeypointsDetection detection, IPoseInCameraEstimation& estimator,
                                       const std::shared_ptr<ICamCalibrationInterface>& camera,
                                       const std::optional<Pose>& prior);

  std::uint32_t GetMinLocalizationPoints() const { return min_localization_points_; }
  float GetMinKeypointsConfidence() const { return min_keypoints_confidence_th_; }
  IPoseInCameraEstimation* GetEstimator(bool right) const { return pose_estimators_[right ? 1 : 0].get(); }

 private:
  std::uint32_t min_localization_points_ = 0;
  float min_keypoints_confidence_th_ = 0.0f;
  LocalizationScoreCalculator score_calculator_;
  std::vector<Eigen::Vector3f> object_keypoints_;
  std::array<std::unique_ptr<IPoseInCameraEstimation>, 2> pose_estimators_;
  std::shared_ptr<VidorCameraCalibration> camera_calibration_;
};

}  // namespace Ombrivance::Geometry
