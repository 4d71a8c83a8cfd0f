// The head-pose tracker as the exports see it: its interface and its time-stamped poses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "algorithms/head_tracking/sensor_tracker/sensor_tracker.h"
#include "geometry/pose.h"
#include "utils/sync/fast_mutex.h"

namespace Ombrivance::Algorithms::HeadTracking {

struct StampedPose {
  std::int64_t timestamp_ns = 0;
  Geometry::Pose pose = Geometry::Pose::Identity();
};

class IHeadposeTrackingInterface {
 public:
  virtual ~IHeadposeTrackingInterface() = default;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual bool Stop() = 0;
  virtual bool GetHeadpose(StampedPose& out) = 0;
};

class HeadposeTracker : public IHeadposeTrackingInterface {
 public:
  bool Initialize(const YAML::Node& config) override;
  bool Stop() override { return true; }
  bool GetHeadpose(StampedPose& out) override;
  // The rotation and stamp GetHeadpose would give (its position is always the origin), without
  // building the pose. Inline: get_headpose reads it on every call.
  bool GetOrientation(std::int64_t& timestamp_ns, Eigen::Quaternionf& orientation);

  std::shared_ptr<SensorTracker> GetSensorTracker() const;
  const std::string& GetDumpFolder() const { return dumpFolder_; }

 private:
  // The sensor tracker in use, read without a lock: every tracker made stays until this one goes
  // (an initialisation stops the one it replaces), so a reader never reaches a freed one.
  std::atomic<const SensorTracker*> current_{nullptr};
  mutable Utils::FastMutex trackerMutex_;  // guards the list
  std::vector<std::shared_ptr<SensorTracker>> trackers_;  // the one in use last
  std::string dumpFolder_;
};

inline bool HeadposeTracker::GetOrientation(std::int64_t& timestamp_ns, Eigen::Quaternionf& orientation) {
  const SensorTracker* tracker = current_.load(std::memory_order_acquire);
  if (tracker == nullptr) return false;
  const std::int64_t time = tracker->GetLastFrameTime();
  if (time == 0) return false;
  const Eigen::Quaternionf q = tracker->GetOrientation();
  if (!q.coeffs().allFinite()) return false;  // never handed out as a pose
  timestamp_ns = time;
  orientation = q;
  return true;
}

}  // namespace Ombrivance::Algorithms::HeadTracking
