#include "localization/keypoints_localization/keypoints_localization.h"

#include <string>

#include "localization/pose_estimation_factory.h"
#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Geometry {

bool KeypointsLocalization::Initialize(std::shared_ptr<VidorCameraCalibration> calibration,
                                       const std::vector<Eigen::Vector3f>& keypoints,
                                       const std::array<Eigen::Vector3f, 4>& corners, const YAML::Node& config) {
  camera_calibration_ = std::move(calibration);
  object_keypoints_ = keypoints;
  const std::string type = config["pose_estimation_type"].as<std::string>();
  const YAML::Node section = config[type];
  // Both sections are required; their absence is a configuration error like a missing key.
  if (!section.IsDefined()) throw YAML::InvalidNode(type);
  const YAML::Node scoreSection = config["score_calculation"];
  YAML::DecodeValue(min_localization_points_, section, "min_localization_points");
  YAML::DecodeValue(min_keypoints_confidence_th_, section, "min_keypoints_confidence_th");
  if (!scoreSection.IsDefined()) throw YAML::InvalidNode("score_calculation");
  if (!score_calculator_.Initialize(static_cast<std::uint32_t>(object_keypoints_.size()), corners, scoreSection)) {
    OMB_LOG_CRITICAL("Failed to initialize score calculator");
    return false;
  }
  for (int camera = 0; camera < 2; ++camera) {
    pose_estimators_[camera] = PoseEstimationFactory::Instantiate(type);
    if (!pose_estimators_[camera]) {
      OMB_LOG_CRITICAL("Failed to instantiate pose estimator");
      return false;
    }
    auto model = camera == 0 ? camera_calibration_->GetLeftCamCalibration() : camera_calibration_->GetRightCamCalibration();
    if (!pose_estimators_[camera]->Initialize(model, section)) {
      OMB_LOG_CRITICAL("Failed to initialize pose estimator");
      return false;
    }
  }
  return true;
}

std::vector<ObjectLocalization> KeypointsLocalization::Localize(const std::vector<KeypointsDetection>& left_detections,
                                                                const std::vector<KeypointsDetection>& right_detections,
                                                                const std::optional<Pose>& left_prior,
                                                                const std::optional<Pose>& right_prior) {
  std::vector<ObjectLocalization> out;
  out.reserve(left_detections.size() + right_detections.size());
  const Pose leftExtrinsics = camera_calibration_->GetLeftExtrinsics();
  for (const KeypointsDetection& detection : left_detections) {
    ObjectLocalization l =
        LocalizeDetection(detection, *pose_estimators_[0], camera_calibration_->GetLeftCamCalibration(), left_prior);
    l.pose = leftExtrinsics * l.pose;
    l.is_right_camera = false;
    out.push_back(l);
  }
  const Pose rightExtrinsics = camera_calibration_->GetRightExtrinsics();
  for (const KeypointsDetection& detection : right_detections) {
    ObjectLocalization l =
        LocalizeDetection(detection, *pose_estimators_[1], camera_calibration_->GetRightCamCalibration(), right_prior);
    l.pose = rightExtrinsics * l.pose;
    l.is_right_camera = true;
    out.push_back(l);
  }
  return out;
}

ObjectLocalization KeypointsLocalization::LocalizeDetection(KeypointsDetection detection,
                                                            IPoseInCameraEstimation& estimator,
                                                            const std::shared_ptr<ICamCalibrationInterface>& camera,
                                                            const std::optional<Pose>& prior) {
  std::vector<Eigen::Vector2f> imagePoints;
  std::vector<Eigen::Vector3f> objectPoints;
  // A detection shorter than the model leaves its missing keypoints out, as not confident.
  const std::size_t n = std::min(object_keypoints_.size(), detection.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Keypoint& k = detection[i];
    if (k.confidence > min_keypoints_confidence_th_) {
      imagePoints.emplace_back(k.x, k.y);
      objectPoints.push_back(object_keypoints_[i]);
    }
  }
  ObjectLocalization result;
  if (imagePoints.size() <= min_localization_points_) return result;
  std::vector<int> inliers;
  const std::optional<Pose> pose = estimator.EstimatePose(objectPoints, imagePoints, prior, inliers);
  if (!pose.has_value()) return result;
  result.pose = *pose;
  if (!score_calculator_.IsWithinDistance(*pose)) return result;
  result.score = score_calculator_.CalculateScore(inliers, objectPoints, imagePoints, *pose, camera);
  return result;
}

}  // namespace Ombrivance::Geometry
