#include <algorithm>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/human_detection/impl/human_detection.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "geometry/pose.h"
#include "logger/logger.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"
#include "utils/yaml/yaml_utils.h"

using Ombrivance::Guarded;
using Ombrivance::Algorithms::HumanDetection;
using Ombrivance::ProcessingPipeline::CVData;
using Ombrivance::ProcessingPipeline::CVPipeline;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

HumanDetection* Detector(HumanDetectorHandle* handle) { return reinterpret_cast<HumanDetection*>(handle); }

std::uint64_t SubscriberId(HumanDetectorHandle* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

std::shared_ptr<CVPipeline> DefaultPipeline() {
  return CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
}

// The pipeline's subscriber: one frame for the detector, its result ignored.
struct HumanDetectorCVDataCallback {
  HumanDetection* detector;
  void operator()(const CVData& data) const { detector->HandleCVData(data); }
};

// Returns after a delivery in flight to the handle has finished.
void Unsubscribe(HumanDetectorHandle* handle) {
  if (const auto pipeline = DefaultPipeline()) pipeline->UnregisterFromCVData(SubscriberId(handle));
  Detector(handle)->subscribed.store(false);
}

bool Subscribe(HumanDetectorHandle* handle) {
  const auto pipeline = DefaultPipeline();
  if (!pipeline) {
    OMB_LOG_CRITICAL("Failed to get cv pipeline");
    return false;
  }
  pipeline->RegisterToCVData(HumanDetectorCVDataCallback{Detector(handle)}, SubscriberId(handle));
  Detector(handle)->subscribed.store(true);
  return true;
}

// Gives a handle that was subscribed before a re-initialisation its subscription back, however
// Initialize ended.
struct Resubscribe {
  HumanDetectorHandle* handle;
  bool was;
  ~Resubscribe() {
    if (!was) return;
    try {
      Subscribe(handle);
    } catch (...) {
    }
  }
};

}  // namespace

QV_PERCEPTION_API HumanDetectorHandle* create_human_detector(void) {
  return Guarded("create_human_detector", nullptr,
                 [] { return reinterpret_cast<HumanDetectorHandle*>(new HumanDetection()); });
}

QV_PERCEPTION_API int32_t initialize_human_detector(HumanDetectorHandle* handle, const char* config) {
  if (handle == nullptr || config == nullptr) return 1;
  return Guarded("initialize_human_detector", 1, [&]() -> int32_t {
    YAML::Node node = YAML::Load(std::string(config));
    Ombrivance::Unity::Utils::TransferCamCalibrationConfigUnityToCv(node);
    // The client's debug_mode decides; without it the required key is missing.
    YAML::TakeKeyFrom(node, "debug", "debug_mode");
    OMB_LOG_INFO("===> Initializing human detector with:\n{}", YAML::Dump(node));
    // Frames read what Initialize replaces: the handle leaves the pipeline meanwhile, and a
    // subscribed handle stays subscribed whatever Initialize gives.
    const bool subscribed = Detector(handle)->subscribed.load();
    if (subscribed) Unsubscribe(handle);
    {
      const Resubscribe again{handle, subscribed};
      if (!Detector(handle)->Initialize(node)) return 1;
    }
    return subscribed || Subscribe(handle) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t get_human_pose(HumanDetectorHandle* handle, HumanPoses* poses) {
  if (handle == nullptr || poses == nullptr) return 1;
  return Guarded("get_human_pose", 1, [&]() -> int32_t {
    const auto tracked = Detector(handle)->GetHumanPoses();
    poses->count = static_cast<uint32_t>(tracked.size());
    const std::size_t written = std::min<std::size_t>(tracked.size(), 4);
    for (std::size_t i = 0; i < written; ++i) {
      Eigen::Vector3f t;
      Eigen::Quaternionf q;
      Ombrivance::Geometry::ConvertPoseUnityCvParts(tracked[i], t, q);
      poses->poses[i] = HumanPose{t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()};
    }
    return tracked.empty() ? 1 : 0;
  });
}

QV_PERCEPTION_API void free_human_detector(HumanDetectorHandle* handle) {
  Guarded("free_human_detector", [&] {
    OMB_LOG_INFO("Freeing HumanDetection Instance");
    if (handle == nullptr) return;
    Unsubscribe(handle);
    delete Detector(handle);
  });
}
