#include <atomic>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_swipe_detector.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "unity/algorithm_exports.h"
#include "unity/guarded.h"
#include "utils/exit_gate/exit_gate.h"

using Ombrivance::ExportName;
using Ombrivance::Guarded;
using Ombrivance::Algorithms::HandSwipeDetector;
using Ombrivance::ProcessingPipeline::CVData;

namespace {

using Detectors = Ombrivance::Unity::AlgorithmExports<HandSwipeDetector, HandSwipeDetectorHandle>;

std::atomic<HandSwipeCallback> g_callback{nullptr};

// Runs on the pipeline's worker, after the detector's own frame.
void HandSwipeCVDataSubscriber(HandSwipeDetector* detector, const CVData& data) {
  detector->HandleCVData(data);
  const HandSwipeCallback callback = g_callback.load();
  if (callback == nullptr) return;
  const auto result = detector->GetHandSwipeResult();
  if (!result) return;
  OMB_LOG_INFO("Calling hand swipe callback");
  const HandSwipeResult copy = *result;
  Ombrivance::Utils::ExitGate::Outside client;
  callback(&copy);
}

}  // namespace

QV_PERCEPTION_API HandSwipeDetectorHandle* create_hand_swipe_detector(void) {
  return Detectors::Create("create_hand_swipe_detector");
}

QV_PERCEPTION_API int32_t initialize_hand_swipe_detector(HandSwipeDetectorHandle* handle, const char* config) {
  const ExportName name = ExportName::Critical("initialize_hand_swipe_detector");
  return Detectors::With(name, handle, 1, [&](Detectors::Call& call) -> int32_t {
    if (config == nullptr) {
      OMB_LOG_CRITICAL("Null configuration in initialize_hand_swipe_detector");
      return 1;
    }
    YAML::Node document = YAML::Load(std::string(config));
    document["is_encrypted"] = true;  // shipped models are always encrypted
    // The detector's own lock keeps a re-initialisation apart from the frames: it stays subscribed.
    return call.algorithm.Initialize(document) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  return Detectors::With("start_hand_swipe_detector", handle, 1, [&](Detectors::Call& call) -> int32_t {
    HandSwipeDetector& detector = call.algorithm;
    // Nothing to run without a tracker, nothing to subscribe to without a pipeline.
    if (!detector.HasTracker() || !call.Pipeline()) return 1;
    detector.Start();
    const auto frames = [d = &detector](const CVData& data) { HandSwipeCVDataSubscriber(d, data); };
    return call.Subscribe(detector.Subscription(), frames) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t stop_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  return Detectors::With("stop_hand_swipe_detector", handle, 1, [&](Detectors::Call& call) -> int32_t {
    call.Unsubscribe(call.algorithm.Subscription());
    call.algorithm.Stop();
    return 0;
  });
}

QV_PERCEPTION_API int32_t shutdown_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  return Detectors::With("shutdown_hand_swipe_detector", handle, 1, [&](Detectors::Call& call) -> int32_t {
    call.algorithm.Shutdown();
    return 0;
  });
}

QV_PERCEPTION_API int32_t get_hand_swipe_results(HandSwipeDetectorHandle* handle, HandSwipeResult* result) {
  if (result == nullptr) return 1;
  return Detectors::With("get_hand_swipe_results", handle, 1, [&](Detectors::Call& call) -> int32_t {
    const auto taken = call.algorithm.GetHandSwipeResult();
    if (!taken) return 1;
    *result = *taken;
    return 0;
  });
}

QV_PERCEPTION_API void register_hand_swipe_callback(HandSwipeCallback callback) {
  Guarded("register_hand_swipe_callback", [&] {
    OMB_LOG_INFO("Registering hand swipe callback");
    g_callback.store(callback);
  });
}

QV_PERCEPTION_API void free_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  Guarded("free_hand_swipe_detector", [] { OMB_LOG_INFO("Freeing hand swipe detector instance"); });
  Detectors::With("free_hand_swipe_detector", handle, [&](Detectors::Call&) {
    stop_hand_swipe_detector(handle);
    Detectors::Destroy(handle);
    Ombrivance::Logger::GetInstance().Flush();
  });
}
