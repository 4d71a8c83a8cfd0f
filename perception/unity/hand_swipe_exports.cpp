#include <atomic>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "algorithms/hand_swipe_detector/impl/hand_swipe_detector.h"
#include "logger/logger.h"
#include "pipeline/cv_pipeline/impl/cv_pipeline_provider.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"

using Ombrivance::ExportName;
using Ombrivance::Guarded;
using Ombrivance::Algorithms::HandSwipeDetector;
using Ombrivance::ProcessingPipeline::CVPipeline;
using Ombrivance::ProcessingPipeline::CVPipelineProvider;
using Ombrivance::ProcessingPipeline::PipelineTypes;

namespace {

std::atomic<HandSwipeCallback> g_callback{nullptr};

HandSwipeDetector* Detector(HandSwipeDetectorHandle* handle) { return reinterpret_cast<HandSwipeDetector*>(handle); }

std::uint64_t SubscriberId(HandSwipeDetectorHandle* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

std::shared_ptr<CVPipeline> DefaultPipeline() {
  return CVPipelineProvider::GetInstance().GetCVPipeline(PipelineTypes::kDefaultPipeline);
}

// Runs on the pipeline's worker, after the detector's own frame.
void HandSwipeCVDataSubscriber(HandSwipeDetector* detector, const Ombrivance::ProcessingPipeline::CVData& data) {
  detector->HandleCVData(data);
  const HandSwipeCallback callback = g_callback.load();
  if (callback == nullptr) return;
  const auto result = detector->GetHandSwipeResult();
  if (!result) return;
  OMB_LOG_INFO("Calling hand swipe callback");
  const HandSwipeResult copy = *result;
  callback(&copy);
}

}  // namespace

QV_PERCEPTION_API HandSwipeDetectorHandle* create_hand_swipe_detector(void) {
  return Guarded("create_hand_swipe_detector", nullptr,
                 [] { return reinterpret_cast<HandSwipeDetectorHandle*>(new HandSwipeDetector()); });
}

QV_PERCEPTION_API int32_t initialize_hand_swipe_detector(HandSwipeDetectorHandle* handle, const char* config) {
  return Guarded(ExportName::Critical("initialize_hand_swipe_detector"), 1, [&]() -> int32_t {
    if (handle == nullptr) {
      OMB_LOG_CRITICAL("Null instance pointer in initialize_hand_swipe_detector");
      return 1;
    }
    if (config == nullptr) {
      OMB_LOG_CRITICAL("Null configuration in initialize_hand_swipe_detector");
      return 1;
    }
    YAML::Node document = YAML::Load(std::string(config));
    document["is_encrypted"] = true;  // shipped models are always encrypted
    return Detector(handle)->Initialize(document) ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t start_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("start_hand_swipe_detector", 1, [&]() -> int32_t {
    HandSwipeDetector* detector = Detector(handle);
    // Nothing to run without a tracker, nothing to subscribe to without a pipeline.
    if (!detector->HasTracker()) return 1;
    const auto pipeline = DefaultPipeline();
    if (!pipeline) return 1;
    detector->Start();
    const bool added = pipeline->RegisterToCVData(
        [detector](const Ombrivance::ProcessingPipeline::CVData& data) { HandSwipeCVDataSubscriber(detector, data); },
        SubscriberId(handle));
    return added ? 0 : 1;
  });
}

QV_PERCEPTION_API int32_t stop_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("stop_hand_swipe_detector", 1, [&]() -> int32_t {
    // Unregistering waits for a delivery in flight on the worker.
    if (const auto pipeline = DefaultPipeline()) pipeline->UnregisterFromCVData(SubscriberId(handle));
    Detector(handle)->Stop();
    return 0;
  });
}

QV_PERCEPTION_API int32_t shutdown_hand_swipe_detector(HandSwipeDetectorHandle* handle) {
  if (handle == nullptr) return 1;
  return Guarded("shutdown_hand_swipe_detector", 1, [&]() -> int32_t {
    Detector(handle)->Shutdown();
    return 0;
  });
}

QV_PERCEPTION_API int32_t get_hand_swipe_results(HandSwipeDetectorHandle* handle, HandSwipeResult* result) {
  if (handle == nullptr || result == nullptr) return 1;
  return Guarded("get_hand_swipe_results", 1, [&]() -> int32_t {
    const auto taken = Detector(handle)->GetHandSwipeResult();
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
  Guarded("free_hand_swipe_detector", [&] {
    OMB_LOG_INFO("Freeing hand swipe detector instance");
    if (handle == nullptr) return;
    stop_hand_swipe_detector(handle);
    delete Detector(handle);
    Ombrivance::Logger::GetInstance().Flush();
  });
}
