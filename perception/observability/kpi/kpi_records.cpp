#include "observability/kpi/kpi_records.h"

#include <sstream>

#include <fmt/format.h>

namespace Ombrivance {

namespace {
std::string Side(std::uint8_t camera) { return camera == 0 ? "Side.Left" : "Side.Right"; }
std::string Fixed(float v) { return fmt::format("{:f}", v); }
std::string Stream(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
}  // namespace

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

}  // namespace Ombrivance
