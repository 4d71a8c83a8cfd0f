#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/head_tracking/unity/headpose_tracking_unity.h"
#include "geometry/pose.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"

using Ombrivance::Guarded;
using Ombrivance::Algorithms::HeadTracking::HeadposeTracker;

namespace {
HeadposeTracker* Tracker(HeadposeTrackerHandle* handle) { return reinterpret_cast<HeadposeTracker*>(handle); }
}  // namespace

QV_PERCEPTION_API HeadposeTrackerHandle* create_headpose_tracker(void) {
  return Guarded({"create_headpose_tracker", "Failed to create headpose tracker"}, nullptr, [] {
    OMB_LOG_INFO("===> Initializing headpose tracker");
    return reinterpret_cast<HeadposeTrackerHandle*>(new HeadposeTracker());
  });
}

QV_PERCEPTION_API int32_t initialize_headpose_tracker(HeadposeTrackerHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded({"initialize_headpose_tracker", "Failed to initialize headpose tracker"}, 1, [&] {
    YAML::Node document = YAML::Load(std::string(config));
    // The top-level calibration always wins; without one the copy is undefined and fails below.
    const YAML::Node constDocument = document;
    const YAML::Node calibration = constDocument["vidor_imu_calibration"];
    YAML::Node section = document["sensor_tracker"];
    if (calibration.IsDefined()) {
      section["vidor_imu_calibration"] = YAML::Clone(calibration);  // a copy, not an alias
    } else if (section.IsMap()) {
      section.remove("vidor_imu_calibration");
    }
    YAML::Emitter emitter;
    emitter << document;
    OMB_LOG_INFO("===> Initializing Headpose Tracking with:\n{}", emitter.c_str());
    return Tracker(handle)->Initialize(document) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t get_headpose(HeadposeTrackerHandle* handle, int64_t* timestamp_ns, float pose[7]) {
  if (handle == nullptr || timestamp_ns == nullptr || pose == nullptr) return 1;
  return Guarded({"get_headpose", "Failed to get headpose"}, 1, [&] {
    std::int64_t stamp = 0;
    Eigen::Quaternionf orientation;
    if (!Tracker(handle)->GetOrientation(stamp, orientation)) return 1;
    // What ConvertPoseUnityCv makes of the pose GetHeadpose gives (the origin with this orientation),
    // read out bit for bit as that pose's GetQuaternion: the origin's y changes sign, and the
    // quaternion comes from the converted rotation matrix, never from `orientation` directly, whose
    // sign may be the other one.
    const Eigen::Vector3f origin = Eigen::Vector3f::Zero();
    const Eigen::Quaternionf q = Ombrivance::Geometry::ConvertRotationUnityCv(orientation);
    *timestamp_ns = stamp;
    pose[0] = origin.x();
    pose[1] = -origin.y();
    pose[2] = origin.z();
    pose[3] = q.x();
    pose[4] = q.y();
    pose[5] = q.z();
    pose[6] = q.w();
    return 0;
  });
}

QV_PERCEPTION_API void free_headpose_tracker(HeadposeTrackerHandle* handle) {
  Guarded({"free_headpose_tracker", "Failed to free headpose tracker"}, [&] {
    OMB_LOG_INFO("Freeing Headpose tracking Instance");
    delete Tracker(handle);
  });
}
