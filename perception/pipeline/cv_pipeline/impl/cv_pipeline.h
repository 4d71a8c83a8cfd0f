// The camera pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "observability/observability_manager.h"
#include "pipeline/cv_pipeline/cv_data.h"
#include "pipeline/cv_pipeline/cv_pipeline_config.h"
#include "pipeline/cv_pipeline/cv_subscription.h"
#include "pipeline/cv_pipeline/impl/frame_synchronizer.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_reader.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"

namespace Ombrivance::ProcessingPipeline {

// Matches head-pose, left and right frames from the sensor hub and hands each synchronised
// triple to its subscribers on its own worker. Runs while it has subscribers. A subscriber that
// throws is logged and the others still get the triple.
class CVPipeline {
 public:
  using Config = CVPipelineConfig;

  CVPipeline();
  virtual ~CVPipeline();
  CVPipeline(const CVPipeline&) = delete;
  CVPipeline& operator=(const CVPipeline&) = delete;

  virtual bool Initialize(const Config& config);
  virtual bool Initialize(const YAML::Node& node);
  virtual bool Start();
  virtual bool Stop();
  virtual void ProcessCVData(const CVData& data);
  virtual bool UpdateHeadposeFrame(const Sensors::HeadposeFrame& frame);
  virtual bool UpdateCameraFrame(const Sensors::CameraFrame& frame);

  bool RegisterToCVData(CVDataCallback callback, std::uint64_t subscriberId);
  bool UnregisterFromCVData(std::uint64_t subscriberId);
  // As RegisterToCVData, giving the subscription as a handle (empty when the id is taken).
  CVSubscription Subscribe(CVDataCallback callback, std::uint64_t subscriberId);

  bool IsRunning() const { return running_.load(); }
  const Config& GetConfig() const { return config_; }

  // The skip rule: with P the average processing time (whole ms), T the average left-frame
  // interval (ms) and u the last matched time (ms), drop when (P + u) - u > (T + u) - (P + u).
  static bool ShouldSkipFrame(std::int64_t processingMs, float intervalMs, double lastMatchedMs);

 private:
  void SetLatency(const std::shared_ptr<Observability::GaugeEMA<float>>& gauge, std::int64_t frameTimeNs);
  bool OnWorker() const;
  std::shared_ptr<detail::CVSubscriber> Add(CVDataCallback callback, std::uint64_t subscriberId);
  // Removes the id's subscriber, or only `entry` when given (a handle's own subscription).
  bool Remove(std::uint64_t subscriberId, const detail::CVSubscriber* entry);
  friend class CVSubscription;

  std::atomic<bool> running_{false};
  // Guards the last left frame and the last matched timestamp: frames may arrive on several
  // feeding threads.
  std::mutex frameMutex_;
  Sensors::CameraFrame lastLeftFrame_;
  bool haveLastLeft_ = false;
  std::unique_ptr<FrameSynchronizer> synchronizer_;
  std::mutex subscriberMutex_;
  Sensors::SensorSubscription headposeSubscription_;
  Sensors::SensorSubscription cameraSubscription_;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::CVSubscriber>> subscribers_;
  std::unique_ptr<Utils::ThreadedQueueProcessor<CVData>> processor_;
  Config config_;
  std::shared_ptr<Observability::GaugeEMA<float>> leftLatency_;
  std::shared_ptr<Observability::GaugeEMA<float>> rightLatency_;
  std::shared_ptr<Observability::GaugeEMA<float>> totalLatency_;
  std::shared_ptr<Observability::GaugeEMA<float>> timeBetweenFrames_;
  std::shared_ptr<Observability::TimerEMA> processingTime_;
  std::uint64_t lastMatchedTimestamp_ = 0;

  // Serialises Start and Stop: the running flag and the hub subscriptions change together.
  std::mutex lifecycleMutex_;
  // Held by the worker for a whole hand-off, so that unsubscribing can wait for it.
  std::mutex deliveryMutex_;
  std::atomic<std::thread::id> deliveringThread_{};
};

}  // namespace Ombrivance::ProcessingPipeline
