#include "algorithms/kpi/kpi_records.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

namespace Ombrivance {

namespace {
std::string Side(std::uint8_t camera) { return camera == 0 ? "Side.Left" : "Side.Right"; }
std::string Fixed(double v) { return fmt::format("{:f}", v); }
std::string Stream(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
}  // namespace

DetectionKPI::DetectionKPI(const BoxObservation& observation, std::uint64_t timestamp_ns,
                           std::uint64_t unity_frame_id_, std::string video_name_, bool is_right_camera,
                           bool run_cv_detector_)
    : video_name(std::move(video_name_)),
      unity_frame_id(unity_frame_id_),
      original_timestamp_ns(timestamp_ns),
      camera(is_right_camera ? 1 : 0),
      box_left(observation.x),
      box_top(observation.y),
      box_width(observation.width),
      box_height(observation.height),
      confidence(observation.confidence),
      run_cv_detector(run_cv_detector_) {}

std::vector<std::string> DetectionKPI::CsvHeader() {
  return {"VideoName", "UnityFrameID", "OriginalTimestampNano", "Camera",    "BBLeft", "BBTop", "BBRight",
          "BBBottom",  "CenterX",      "CenterY",               "Confidence", "Class", "Type",  "RunCvDetector"};
}

std::vector<std::string> DetectionKPI::ToCsvRow() const {
  const float right = box_left + box_width;
  const float bottom = box_top + box_height;
  return {video_name,         std::to_string(unity_frame_id), std::to_string(original_timestamp_ns),
          Side(camera),       Fixed(box_left),                Fixed(box_top),
          Fixed(right),       Fixed(bottom),                  Fixed(center_x),
          Fixed(center_y),    Fixed(confidence),              "1",
          "CV",               run_cv_detector ? "TRUE" : "FALSE"};
}

std::vector<std::string> KeypointsKpiRecord::CsvHeader() {
  std::vector<std::string> header = {"VideoName", "UnityFrameID", "OriginalTimestampNano", "Camera",
                                     "BBLeft",    "BBTop",        "BBRight",               "BBBottom",
                                     "DetectionIndex", "DetectionConfidence"};
  for (int i = 0; i < 30; ++i) {
    header.push_back(fmt::format("Keypoints_{}_X", i));
    header.push_back(fmt::format("Keypoints_{}_Y", i));
    header.push_back(fmt::format("Keypoints_{}_Confidence", i));
  }
  return header;
}

std::vector<std::string> KeypointsKpiRecord::ToCsvRow() const {
  const float right = box_left + box_width;
  const float bottom = box_top + box_height;
  std::vector<std::string> row = {video_name,
                                  std::to_string(unity_frame_id),
                                  std::to_string(original_timestamp_ns),
                                  Side(camera),
                                  Stream(box_left),
                                  Stream(box_top),
                                  Stream(right),
                                  Stream(bottom),
                                  std::to_string(detection_index),
                                  Stream(detection_confidence)};
  for (const auto& k : keypoints) {
    row.push_back(Fixed(k.x));
    row.push_back(Fixed(k.y));
    row.push_back(Fixed(k.confidence));
  }
  return row;
}

std::vector<std::string> LocalizationKPI::CsvHeader() {
  return {"VideoName",    "UnityFrameID", "TranslationRigX", "TranslationRigY", "TranslationRigZ", "HasBB",
          "LocalizationSucceeded", "RotationRigX", "RotationRigY", "RotationRigZ", "Confidence"};
}

std::vector<std::string> LocalizationKPI::ToCsvRow() const {
  const float score = localization.score;
  const bool succeeded = score > 0;  // false for NaN too
  cv::Vec3d t(0, 0, 0), r(0, 0, 0);
  if (succeeded) {
    const Eigen::Vector3f tr = localization.pose.GetTranslation();
    t = cv::Vec3d(tr.x(), tr.y(), tr.z());
    // The rotation vector of R itself; Eigen's element access is by (row, column) whatever the storage.
    const Eigen::Matrix3f rot = localization.pose.GetRotation();
    cv::Matx33d m;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m(i, j) = rot(i, j);
    cv::Rodrigues(m, r);
  }
  return {video_name,
          std::to_string(unity_frame_id),
          Fixed(t[0]),
          Fixed(t[1]),
          Fixed(t[2]),
          has_bounding_box ? "1" : "0",
          succeeded ? "1" : "0",
          Fixed(r[0]),
          Fixed(r[1]),
          Fixed(r[2]),
          Fixed(score)};
}

std::vector<std::string> TrackedPoseKPI::CsvHeader() {
  return {"VideoName",    "UnityFrameID", "TranslationX", "TranslationY",      "TranslationZ",      "TranslationConfidence",
          "RotationW",    "RotationX",    "RotationY",    "RotationZ",         "RotationConfidence"};
}

std::vector<std::string> TrackedPoseKPI::ToCsvRow() const {
  const Eigen::Vector3f t = pose.GetTranslation();
  const Eigen::Quaternionf q = pose.GetQuaternion();
  return {video_name, std::to_string(unity_frame_id), Fixed(t.x()),  Fixed(t.y()),
          Fixed(t.z()), Fixed(translation_confidence), Fixed(q.w()), Fixed(q.x()),
          Fixed(q.y()), Fixed(q.z()),                  Fixed(rotation_confidence)};
}

}  // namespace Ombrivance
