#include "localization/localization_score/localization_score_calculator.h"

#include <algorithm>
#include <cmath>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Geometry {

bool LocalizationScoreCalculator::Initialize(std::uint32_t count, const std::array<Eigen::Vector3f, 4>& object_corners,
                                             const YAML::Node& config) {
  std::uint32_t min_object_size_pixels = 0;
  float max_localization_distance = 0.0f;
  float score_control_const = 0.0f;
  if (!YAML::DecodeValue(min_object_size_pixels, config, "min_object_size_pixels")) {
    OMB_LOG_CRITICAL("Didn't supply min keyboard size");
    return false;
  }
  if (!YAML::DecodeValue(max_localization_distance, config, "max_localization_distance")) {
    OMB_LOG_CRITICAL("Didn't supply max localization distance");
    return false;
  }
  if (!YAML::DecodeValue(score_control_const, config, "score_control_const")) {
    OMB_LOG_CRITICAL("Didn't supply score control constant");
    return false;
  }
  keypoint_count = count;
  corners = object_corners;
  min_object_size_pixels_sq = static_cast<float>(min_object_size_pixels * min_object_size_pixels);
  max_localization_distance_sq = max_localization_distance * max_localization_distance;
  score_control_const_sq = score_control_const * score_control_const;
  return true;
}

bool LocalizationScoreCalculator::IsWithinDistance(const Pose& pose) const {
  return pose.GetTranslation().squaredNorm() <= max_localization_distance_sq;
}

float LocalizationScoreCalculator::CalculateScore(const std::vector<int>& inliers,
                                                  const std::vector<Eigen::Vector3f>& object_points,
                                                  const std::vector<Eigen::Vector2f>& image_points, const Pose& pose,
                                                  const std::shared_ptr<ICamCalibrationInterface>& camera) const {
  if (inliers.empty()) return 0.0f;
  std::vector<cv::Point3f> model;
  std::vector<cv::Point2f> image;
  model.reserve(inliers.size());
  image.reserve(inliers.size());
  for (int i : inliers) {
    const auto k = static_cast<std::size_t>(i);
    model.emplace_back(object_points.at(k).x(), object_points.at(k).y(), object_points.at(k).z());
    image.emplace_back(image_points.at(k).x(), image_points.at(k).y());
  }
  const float e = ComputeRmsReprojectionError(model, image, camera, pose);

  std::vector<cv::Point3f> outline;
  for (const Eigen::Vector3f& c : corners) outline.emplace_back(c.x(), c.y(), c.z());
  const ProjectionResult projected = camera->ProjectPoints(outline, pose, true);
  if (std::find(projected.valid.begin(), projected.valid.end(), false) != projected.valid.end()) return 0.0f;
  const BBoxLTRB box = ComputeBoundingBox(projected.points);
  const float width = box.right - box.left;
  const float height = box.bottom - box.top;
  const float d = std::max(min_object_size_pixels_sq, std::sqrt(width * width + height * height));
  return std::sqrt(std::exp(-(e * e) / (2.0f * score_control_const_sq * d * d)));
}

}  // namespace Ombrivance::Geometry
