#include "algorithms/head_tracking/unity/headpose_tracking_unity.h"

#include <utility>

#include "config/default_config.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms::HeadTracking {

bool HeadposeTracker::Initialize(const YAML::Node& given) {
  const YAML::Node config = YAML::MergeNodes(Config::GetDefaultConfig("headpose_tracker_config.yaml"), given);
  if (config["dump_folder"].IsDefined()) {
    dumpFolder_ = config["dump_folder"].as<std::string>();
    YAML::SaveConfigToFile(config, dumpFolder_ + "/headpose_tracking_config.yaml", {});
  }
  auto tracker = std::make_shared<SensorTracker>();
  std::shared_ptr<SensorTracker> previous;
  {
    std::lock_guard<Utils::FastMutex> lock(trackerMutex_);
    if (!trackers_.empty()) previous = trackers_.back();
    trackers_.push_back(tracker);
    current_.store(tracker.get(), std::memory_order_release);
  }
  if (previous) previous->Stop();  // outside the lock: waits for a delivery under way
  return tracker->Initialize(config["sensor_tracker"]);
}

std::shared_ptr<SensorTracker> HeadposeTracker::GetSensorTracker() const {
  std::lock_guard<Utils::FastMutex> lock(trackerMutex_);
  return trackers_.empty() ? nullptr : trackers_.back();
}

bool HeadposeTracker::GetHeadpose(StampedPose& out) {
  std::int64_t time = 0;
  Eigen::Quaternionf orientation;
  if (!GetOrientation(time, orientation)) return false;
  out.timestamp_ns = time;
  out.pose = Geometry::Pose(Eigen::Vector3f::Zero(), orientation);
  return true;
}

}  // namespace Ombrivance::Algorithms::HeadTracking
