// The KPI records of screen and human tracking. Each makes its own header and cells, which the
// KPI logger writes as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/keypoint.h"
#include "geometry/pose.h"
#include "localization/object_localization.h"

namespace Ombrivance {

// Where a box observation came from.
enum class DetectionSourceKind : std::uint8_t {
  Empty = 0,
  Default = 1,
  GroundTruth = 2,
  CV = 3,
  BorrowFromOtherFrame = 4,
  PriorPose = 5,
};

struct BoxObservation {
  float x = 0, y = 0, width = 0, height = 0;
  float confidence = 0;
  DetectionSourceKind source = DetectionSourceKind::Empty;
};

// One detection box as written to the detection KPI file.
struct DetectionKPI {
  std::string video_name;
  std::uint64_t unity_frame_id = 0;
  std::uint64_t original_timestamp_ns = 0;
  std::uint8_t camera = 0;  // 0 left, anything else right
  float box_left = 0, box_top = 0, box_width = 0, box_height = 0;
  float center_x = 0, center_y = 0;
  float confidence = 0;
  bool run_cv_detector = false;

  DetectionKPI() = default;
  // The observation's box and confidence; its source kind does not reach the record.
  DetectionKPI(const BoxObservation& observation, std::uint64_t timestamp_ns, std::uint64_t unity_frame_id,
               std::string video_name, bool is_right_camera, bool run_cv_detector);

  static std::vector<std::string> CsvHeader();
  std::vector<std::string> ToCsvRow() const;
};

// One keypoint detection as written to the keypoints KPI file.
struct KeypointsKpiRecord {
  std::string video_name;
  std::uint8_t camera = 0;  // 0 left, anything else right
  std::uint64_t unity_frame_id = 0;
  std::uint64_t original_timestamp_ns = 0;
  float detection_confidence = 0;
  std::vector<Keypoint> keypoints;
  float box_left = 0, box_top = 0, box_width = 0, box_height = 0;
  std::int32_t detection_index = 0;

  static std::vector<std::string> CsvHeader();
  // The box, index and confidence come as six cells, so every value is one column of the
  // header and a text cell can be quoted on its own.
  std::vector<std::string> ToCsvRow() const;
};

using KeypointsKPI = KeypointsKpiRecord;

// One localization: its pose as translation and rotation vector, both 0 unless the score is above 0.
struct LocalizationKPI {
  std::string video_name;
  std::uint64_t unity_frame_id = 0;
  Geometry::ObjectLocalization localization;
  bool has_bounding_box = false;

  static std::vector<std::string> CsvHeader();
  std::vector<std::string> ToCsvRow() const;
};

// A tracked pose with its two confidences; no category writes it.
struct TrackedPoseKPI {
  std::string video_name;
  std::uint64_t unity_frame_id = 0;
  Geometry::Pose pose = Geometry::Pose::Identity();
  float translation_confidence = 0;
  float rotation_confidence = 0;

  static std::vector<std::string> CsvHeader();
  std::vector<std::string> ToCsvRow() const;
};

}  // namespace Ombrivance
