#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/screen_tracking/impl/screen_tracking.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/algorithm_exports.h"
#include "unity/guarded.h"
#include "utils/exit_gate/exit_gate.h"
#include "utils/system_utils/system_utils.h"
#include "utils/yaml/yaml_utils.h"

using Ombrivance::ExportName;
using Ombrivance::Guarded;
using Ombrivance::Algorithms::ScreenTracking;
using Ombrivance::ProcessingPipeline::CVData;
using Ombrivance::ProcessingPipeline::CVDataCallback;

namespace {

using Trackers = Ombrivance::Unity::AlgorithmExports<ScreenTracking, ScreenTrackerHandle>;

constexpr float kDefaultScreenWidthM = 0.312f;
constexpr float kDefaultScreenHeightM = 0.195f;
constexpr std::uint32_t kLidWaitMs = 500;

std::atomic<ScreenPoseCallback> g_callback{nullptr};

// Runs on the pipeline's worker: the frame, then the pose to the client's callback.
void ScreenTrackerCVDataCallback(ScreenTrackerHandle* handle, const CVData& data) {
  Trackers::Of(handle)->HandleCVData(data);
  const ScreenPoseCallback callback = g_callback.load();
  if (callback == nullptr) return;
  ScreenPose pose;
  std::memset(&pose, 0, sizeof pose);
  if (get_screen_pose(handle, &pose) != 0) return;
  if (pose.confidence <= 0) return;
  Ombrivance::Utils::ExitGate::Outside client;
  callback(pose);
}

CVDataCallback Frames(ScreenTrackerHandle* handle) {
  return [handle](const CVData& data) { ScreenTrackerCVDataCallback(handle, data); };
}

}  // namespace

QV_PERCEPTION_API ScreenTrackerHandle* create_screen_tracker(void) { return Trackers::Create("create_screen_tracker"); }

QV_PERCEPTION_API void free_screen_tracker(ScreenTrackerHandle* handle) {
  Guarded("free_screen_tracker", [] { OMB_LOG_INFO("Freeing screen tracker instance"); });
  Trackers::With("free_screen_tracker", handle, [&](Trackers::Call&) {
    stop_screen_tracker(handle);
    Trackers::Destroy(handle);
    Ombrivance::Logger::GetInstance().Flush();
  });
}

QV_PERCEPTION_API int32_t initialize_screen_tracker(ScreenTrackerHandle* handle, const char* config) {
  const ExportName name = ExportName::Critical("initialize_screen_tracker");
  return Trackers::With(name, handle, 1, [&](Trackers::Call& call) -> int32_t {
    YAML::Node node = YAML::Load(std::string(config != nullptr ? config : ""));
    node["is_encrypted"] = true;
    const auto size = Ombrivance::Utils::GetScreenDimensions();
    if (!size) OMB_LOG_ERROR("Failed to get screen dimensions, will use default values");
    node["screen_model"]["screen_width_m"] = size ? size->width : kDefaultScreenWidthM;
    node["screen_model"]["screen_height_m"] = size ? size->height : kDefaultScreenHeightM;
    Ombrivance::Unity::Utils::TransferCamCalibrationConfigUnityToCv(node);
    YAML::TakeKeyFrom(node, "debug", "debug_mode");
    // A subscribed tracker is taken off the pipeline while its parts are rebuilt.
    ScreenTracking& tracker = call.algorithm;
    const bool ok =
        call.OffThePipeline(tracker.Subscription(), Frames(handle), [&] { return tracker.Initialize(node); });
    return ok ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_screen_tracker(ScreenTrackerHandle* handle) {
  return Guarded("start_screen_tracker", 1, [&]() -> int32_t {
    if (!Ombrivance::Utils::IsLidOpen(kLidWaitMs)) {
      OMB_LOG_INFO("Lid is closed, skipping screen tracking");
      return 0;
    }
    OMB_LOG_INFO("Lid is open, starting screen tracking");
    return Trackers::With("start_screen_tracker", handle, 1, [&](Trackers::Call& call) -> int32_t {
      call.algorithm.Start();
      return call.Subscribe(call.algorithm.Subscription(), Frames(handle)) ? 0 : 1;
    });
  });
}

QV_PERCEPTION_API int32_t stop_screen_tracker(ScreenTrackerHandle* handle) {
  return Trackers::With("stop_screen_tracker", handle, 1, [&](Trackers::Call& call) -> int32_t {
    call.algorithm.Stop();
    return call.Unsubscribe(call.algorithm.Subscription()) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t get_screen_pose(ScreenTrackerHandle* handle, ScreenPose* pose) {
  return Trackers::With(ExportName::Critical("get_screen_pose"), handle, 1, [&](Trackers::Call& call) -> int32_t {
    if (pose == nullptr) {
      OMB_LOG_CRITICAL("Null output pointer in get_screen_pose");
      return 1;
    }
    const ScreenTracking::ScreenPoseSnapshot s = call.algorithm.GetScreenPose();
    const Ombrivance::Geometry::Pose client = Ombrivance::Geometry::ConvertPoseUnityCv(s.pose);
    const Eigen::Vector3f t = client.GetTranslation();
    const Eigen::Quaternionf q = client.GetQuaternion();
    ScreenPose out;
    std::memset(&out, 0, sizeof out);
    out.position[0] = t.x();
    out.position[1] = t.y();
    out.position[2] = t.z();
    out.rotation[0] = q.x();
    out.rotation[1] = q.y();
    out.rotation[2] = q.z();
    out.rotation[3] = q.w();
    out.confidence = s.confidence;
    out.timestamp_ns = s.timestamp_ns;
    out.heading_motion_deg = s.heading_motion_deg;
    out.position_motion_m = s.position_motion_m;
    out.is_static = s.is_static;
    out.target_fps = s.target_fps;
    *pose = out;
    return 0;
  });
}

QV_PERCEPTION_API void register_screen_pose_callback(ScreenPoseCallback callback) {
  Guarded("register_screen_pose_callback", [&] { g_callback.store(callback); });
}

QV_PERCEPTION_API int32_t set_motion_detector_params(ScreenTrackerHandle* handle, const char* params) {
  return Trackers::With("set_motion_detector_params", handle, 1, [&](Trackers::Call& call) -> int32_t {
    // A text that is not YAML, like any other failure here, is answered with 1 and no line.
    try {
      const YAML::Node node = YAML::Load(std::string(params != nullptr ? params : ""));
      return call.algorithm.SetMotionDetectorParams(node) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  });
}

QV_PERCEPTION_API int32_t set_ap_mode(ScreenTrackerHandle* handle, int32_t mode) {
  return Trackers::With("set_ap_mode", handle, 1, [&](Trackers::Call& call) -> int32_t {
    call.algorithm.SetAPMode(mode == 1);
    return 0;
  });
}

QV_PERCEPTION_API int32_t set_confidence(ScreenTrackerHandle* handle, float value) {
  return Trackers::With("set_confidence", handle, 1, [&](Trackers::Call& call) -> int32_t {
    OMB_LOG_INFO("Setting confidence to {}", value);
    call.algorithm.SetConfidence(value);
    return 0;
  });
}

QV_PERCEPTION_API int32_t set_radial_distortion_threshold(ScreenTrackerHandle* handle, float value) {
  return Trackers::With("set_radial_distortion_threshold", handle, 1, [&](Trackers::Call& call) -> int32_t {
    OMB_LOG_INFO("Setting radial distortion threshold to {}", value);
    call.algorithm.SetRadialDistortionThreshold(value);
    return 0;
  });
}
