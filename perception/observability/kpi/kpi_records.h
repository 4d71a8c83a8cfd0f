#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Ombrivance {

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

  static std::vector<std::string> CsvHeader();
  std::vector<std::string> ToCsvRow() const;
};

struct Keypoint {
  float x = 0, y = 0, confidence = 0;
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

}  // namespace Ombrivance
