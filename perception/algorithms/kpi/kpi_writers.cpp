#include "algorithms/kpi/kpi_writers.h"

#include <stdexcept>

#include "observability/kpi/kpi_logger.h"

namespace Ombrivance {

namespace {
BoxObservation ObservationOf(const YoloDetection& d) {
  return {d.box.x, d.box.y, d.box.width, d.box.height, d.confidence, DetectionSourceKind::CV};
}
}  // namespace

void LogPoseDetectionsKpi(const PoseResult& detections, std::uint64_t timestamp_ns,
                          std::uint64_t unity_frame_id, const std::string& video_name, bool is_right_camera,
                          bool write_detection_rows) {
  KpiLogger& logger = KpiLogger::GetInstance();
  for (std::size_t i = 0; i < detections.detections.size(); ++i) {
    const YoloDetection& d = detections.detections[i];
    if (write_detection_rows)
      logger.LogDetectionKpi(
          DetectionKPI(ObservationOf(d), timestamp_ns, unity_frame_id, video_name, is_right_camera, true));
    if (i >= detections.keypoints.size()) throw std::out_of_range("invalid vector subscript");
    KeypointsKPI record;
    record.video_name = video_name;
    record.camera = is_right_camera ? 1 : 0;
    record.unity_frame_id = unity_frame_id;
    record.original_timestamp_ns = timestamp_ns;
    record.detection_confidence = d.confidence;
    record.keypoints.reserve(detections.keypoints[i].size());
    for (const auto& k : detections.keypoints[i]) record.keypoints.push_back({k.x, k.y, k.confidence});
    record.box_left = d.box.x;
    record.box_top = d.box.y;
    record.box_width = d.box.width;
    record.box_height = d.box.height;
    record.detection_index = static_cast<std::int32_t>(i);
    logger.LogKeypointsKpi(record);
  }
}

void LogStereoDetectionKpi(const std::array<BoxObservation, 2>& observations, std::uint64_t timestamp_ns,
                           std::uint64_t unity_frame_id, const std::string& video_name) {
  KpiLogger& logger = KpiLogger::GetInstance();
  logger.LogDetectionKpi(DetectionKPI(observations[0], timestamp_ns, unity_frame_id, video_name, false, true));
  logger.LogDetectionKpi(DetectionKPI(observations[1], timestamp_ns, unity_frame_id, video_name, true, true));
}

std::uint32_t LogCameraDetectionListsKpi(const std::vector<std::vector<YoloDetection>>& lists,
                                         std::uint64_t timestamp_ns, std::uint64_t unity_frame_id,
                                         const std::string& video_name) {
  KpiLogger& logger = KpiLogger::GetInstance();
  for (std::size_t c = 0; c < lists.size(); ++c)
    for (const auto& d : lists[c])
      // The pose decoder leaves the centre at 0; the record keeps no other centre.
      logger.LogDetectionKpi(DetectionKPI(ObservationOf(d), timestamp_ns, unity_frame_id, video_name, c != 0, true));
  return static_cast<std::uint32_t>(lists.size());
}

void LogObjectLocalizationKpi(const Geometry::ObjectLocalization& localization, bool has_bounding_box,
                              std::uint64_t unity_frame_id, const std::string& video_name) {
  LocalizationKPI record;
  record.video_name = video_name;
  record.unity_frame_id = unity_frame_id;
  record.localization = localization;
  record.has_bounding_box = has_bounding_box;
  KpiLogger::GetInstance().LogLocalizationKpi(record);
}

}  // namespace Ombrivance
