#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/screen_tracking/impl/screen_tracking.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "logger/logger.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"
#include "utils/system_utils/system_utils.h"
#include "utils/yaml/yaml_utils.h"

using Ombrivance::ExportName;
using Ombrivance::Guarded;
using Ombrivance::Algorithms::ScreenTracking;
using Ombrivance::ProcessingPipeline::CVData;
using Ombrivance::ProcessingPipeline::CVPipeline;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

constexpr float kDefaultScreenWidthM = 0.312f;
constexpr float kDefaultScreenHeightM = 0.195f;
constexpr std::uint32_t kLidWaitMs = 500;

std::atomic<ScreenPoseCallback> g_callback{nullptr};

ScreenTracking* Tracker(ScreenTrackerHandle* handle) { return reinterpret_cast<ScreenTracking*>(handle); }

std::uint64_t SubscriberId(ScreenTrackerHandle* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

std::shared_ptr<CVPipeline> DefaultPipeline() {
  return CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
}

// Runs on the pipeline's worker: the frame, then the pose to the client's callback.
void ScreenTrackerCVDataCallback(ScreenTrackerHandle* handle, const CVData& data) {
  Tracker(handle)->HandleCVData(data);
  const ScreenPoseCallback callback = g_callback.load();
  if (callback == nullptr) return;
  ScreenPose pose;
  std::memset(&pose, 0, sizeof pose);
  if (get_screen_pose(handle, &pose) != 0) return;
  if (pose.confidence > 0) callback(pose);
}

bool Subscribe(ScreenTrackerHandle* handle, const std::shared_ptr<CVPipeline>& pipeline) {
  const bool added = pipeline->RegisterToCVData(
      [handle](const CVData& data) { ScreenTrackerCVDataCallback(handle, data); }, SubscriberId(handle));
  if (added) Tracker(handle)->Subscribed() = true;
  return added;
}

// Unregistering returns once a delivery already running on the worker has finished.
bool Unsubscribe(ScreenTrackerHandle* handle, const std::shared_ptr<CVPipeline>& pipeline) {
  const bool removed = pipeline->UnregisterFromCVData(SubscriberId(handle));
  Tracker(handle)->Subscribed() = false;
  return removed;
}

}  // namespace

QV_PERCEPTION_API ScreenTrackerHandle* create_screen_tracker(void) {
  return Guarded("create_screen_tracker", nullptr,
                 [] { return reinterpret_cast<ScreenTrackerHandle*>(new ScreenTracking()); });
}

QV_PERCEPTION_API void free_screen_tracker(ScreenTrackerHandle* handle) {
  Guarded("free_screen_tracker", [&] {
    OMB_LOG_INFO("Freeing screen tracker instance");
    if (handle == nullptr) return;
    stop_screen_tracker(handle);
    delete Tracker(handle);
    Ombrivance::Logger::GetInstance().Flush();
  });
}

QV_PERCEPTION_API int32_t initialize_screen_tracker(ScreenTrackerHandle* handle, const char* config) {
  return Guarded(ExportName::Critical("initialize_screen_tracker"), 1, [&]() -> int32_t {
    if (handle == nullptr) {
      OMB_LOG_CRITICAL("Null instance pointer in initialize_screen_tracker");
      return 1;
    }
    YAML::Node node = YAML::Load(std::string(config != nullptr ? config : ""));
    node["is_encrypted"] = true;
    const auto size = Ombrivance::Utils::GetScreenDimensions();
    if (!size) OMB_LOG_ERROR("Failed to get screen dimensions, will use default values");
    node["screen_model"]["screen_width_m"] = size ? size->width : kDefaultScreenWidthM;
    node["screen_model"]["screen_height_m"] = size ? size->height : kDefaultScreenHeightM;
    Ombrivance::Unity::Utils::TransferCamCalibrationConfigUnityToCv(node);
    YAML::TakeKeyFrom(node, "debug", "debug_mode");
    // A subscribed tracker is taken off the pipeline while its parts are rebuilt.
    const auto pipeline = Tracker(handle)->Subscribed().load() ? DefaultPipeline() : nullptr;
    if (pipeline) Unsubscribe(handle, pipeline);
    const bool ok = Tracker(handle)->Initialize(node);
    if (pipeline) Subscribe(handle, pipeline);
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
    if (handle == nullptr) return 1;
    Tracker(handle)->Start();
    const auto pipeline = DefaultPipeline();
    if (!pipeline) return 1;
    return Subscribe(handle, pipeline) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t stop_screen_tracker(ScreenTrackerHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_screen_tracker", 1, [&]() -> int32_t {
    Tracker(handle)->Stop();
    const auto pipeline = DefaultPipeline();
    if (!pipeline) return 1;
    return Unsubscribe(handle, pipeline) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t get_screen_pose(ScreenTrackerHandle* handle, ScreenPose* pose) {
  return Guarded(ExportName::Critical("get_screen_pose"), 1, [&]() -> int32_t {
    if (handle == nullptr) {
      OMB_LOG_CRITICAL("Null instance pointer in get_screen_pose");
      return 1;
    }
    if (pose == nullptr) {
      OMB_LOG_CRITICAL("Null output pointer in get_screen_pose");
      return 1;
    }
    const ScreenTracking::ScreenPoseSnapshot s = Tracker(handle)->GetScreenPose();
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
  if (handle == nullptr) return 1;
  return Guarded("set_motion_detector_params", 1, [&]() -> int32_t {
    // A text that is not YAML, like any other failure here, is answered with 1 and no line.
    try {
      const YAML::Node node = YAML::Load(std::string(params != nullptr ? params : ""));
      return Tracker(handle)->SetMotionDetectorParams(node) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  });
}

QV_PERCEPTION_API int32_t set_ap_mode(ScreenTrackerHandle* handle, int32_t mode) {
  if (handle == nullptr) return 1;
  return Guarded("set_ap_mode", 1, [&]() -> int32_t {
    Tracker(handle)->SetAPMode(mode == 1);
    return 0;
  });
}

QV_PERCEPTION_API int32_t set_confidence(ScreenTrackerHandle* handle, float value) {
  if (handle == nullptr) return 1;
  return Guarded("set_confidence", 1, [&]() -> int32_t {
    OMB_LOG_INFO("Setting confidence to {}", value);
    Tracker(handle)->SetConfidence(value);
    return 0;
  });
}

QV_PERCEPTION_API int32_t set_radial_distortion_threshold(ScreenTrackerHandle* handle, float value) {
  if (handle == nullptr) return 1;
  return Guarded("set_radial_distortion_threshold", 1, [&]() -> int32_t {
    OMB_LOG_INFO("Setting radial distortion threshold to {}", value);
    Tracker(handle)->SetRadialDistortionThreshold(value);
    return 0;
  });
}
