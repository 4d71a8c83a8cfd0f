// Turn detector results into KPI rows through the process-wide KPI logger. They run on the
// caller's thread; the logger's category table expects one writing thread per process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/kpi/kpi_records.h"
#include "geometry/detection.h"

namespace Ombrivance {

// One keypoints row per detection (and, with `write_detection_rows`, a detection row before it).
// Fewer keypoint lists than detections throw std::out_of_range "invalid vector subscript" at the
// first detection without one; the rows of earlier detections stay written.
void LogPoseDetectionsKpi(const PoseResult& detections, std::uint64_t timestamp_ns,
                          std::uint64_t unity_frame_id, const std::string& video_name, bool is_right_camera,
                          bool write_detection_rows);

// Two detection rows, left then right.
void LogStereoDetectionKpi(const std::array<BoxObservation, 2>& observations, std::uint64_t timestamp_ns,
                           std::uint64_t unity_frame_id, const std::string& video_name);

// One detection row per detection of each camera's list (index 0 left); returns the number of lists.
std::uint32_t LogCameraDetectionListsKpi(const std::vector<std::vector<YoloDetection>>& lists,
                                         std::uint64_t timestamp_ns, std::uint64_t unity_frame_id,
                                         const std::string& video_name);

// One localization row (the localization copied whole).
void LogObjectLocalizationKpi(const Geometry::ObjectLocalization& localization, bool has_bounding_box,
                              std::uint64_t unity_frame_id, const std::string& video_name);

}  // namespace Ombrivance
