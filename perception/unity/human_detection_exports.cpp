#include <algorithm>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/human_detection/impl/human_detection.h"
#include "geometry/calibration/unity_calibration_transfer.h"
#include "geometry/pose.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/algorithm_exports.h"
#include "unity/guarded.h"
#include "utils/yaml/yaml_utils.h"

using Ombrivance::Guarded;
using Ombrivance::Algorithms::HumanDetection;
using Ombrivance::ProcessingPipeline::CVData;

namespace {

using Detectors = Ombrivance::Unity::AlgorithmExports<HumanDetection, HumanDetectorHandle>;

// The pipeline's subscriber: one frame for the detector, its result ignored.
struct HumanDetectorCVDataCallback {
  HumanDetection* detector;
  void operator()(const CVData& data) const { detector->HandleCVData(data); }
};

}  // namespace

QV_PERCEPTION_API HumanDetectorHandle* create_human_detector(void) { return Detectors::Create("create_human_detector"); }

QV_PERCEPTION_API int32_t initialize_human_detector(HumanDetectorHandle* handle, const char* config) {
  if (config == nullptr) return 1;
  return Detectors::With("initialize_human_detector", handle, 1, [&](Detectors::Call& call) -> int32_t {
    YAML::Node node = YAML::Load(std::string(config));
    Ombrivance::Unity::Utils::TransferCamCalibrationConfigUnityToCv(node);
    // The client's debug_mode decides; without it the required key is missing.
    YAML::TakeKeyFrom(node, "debug", "debug_mode");
    OMB_LOG_INFO("===> Initializing human detector with:\n{}", YAML::Dump(node));
    // Frames read what Initialize replaces: the handle leaves the pipeline meanwhile, and a
    // subscribed handle stays subscribed whatever Initialize gives.
    HumanDetection& detector = call.algorithm;
    const bool subscribed = detector.subscribed.has_value();
    const HumanDetectorCVDataCallback frames{&detector};
    if (!call.OffThePipeline(detector.subscribed, frames, [&] { return detector.Initialize(node); })) return 1;
    if (subscribed) return 0;
    if (!call.Pipeline()) {
      OMB_LOG_CRITICAL("Failed to get cv pipeline");
      return 1;
    }
    call.Subscribe(detector.subscribed, frames);  // an id already registered is the pipeline's to refuse
    return 0;
  });
}

QV_PERCEPTION_API int32_t get_human_pose(HumanDetectorHandle* handle, HumanPoses* poses) {
  if (poses == nullptr) return 1;
  return Detectors::With("get_human_pose", handle, 1, [&](Detectors::Call& call) -> int32_t {
    const auto tracked = call.algorithm.GetHumanPoses();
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
  Guarded("free_human_detector", [] { OMB_LOG_INFO("Freeing HumanDetection Instance"); });
  Detectors::With("free_human_detector", handle, [&](Detectors::Call& call) {
    call.Unsubscribe(call.algorithm.subscribed);
    Detectors::Destroy(handle);
  });
}
