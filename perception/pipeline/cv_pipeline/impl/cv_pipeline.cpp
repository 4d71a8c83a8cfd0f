#include "pipeline/cv_pipeline/impl/cv_pipeline.h"

#include <vector>

#include "logger/logger.h"
#include "utils/clock/clock_utils.h"
#include "utils/exit_gate/exit_gate.h"
#include "pipeline/cv_pipeline/impl/serialization.h"
#include "sensors/sensor_hub.h"

namespace Ombrivance::ProcessingPipeline {

using Observability::CreateGaugeEMA;
using Observability::CreateTimerEMA;
using Sensors::CameraFrame;
using Sensors::HeadposeFrame;
using Sensors::SensorHub;

namespace {
void UnregisterMetric(const std::shared_ptr<Observability::Metric>& metric) {
  if (metric) metric->Unregister();
}
}  // namespace

CVPipeline::CVPipeline() {
  Logger::GetInstance();
  Observability::ObservabilityManager::GetInstance();
}

CVPipeline::~CVPipeline() {
  UnregisterMetric(processingTime_);
  UnregisterMetric(timeBetweenFrames_);
  UnregisterMetric(leftLatency_);
  UnregisterMetric(rightLatency_);
  UnregisterMetric(totalLatency_);
  // Handles that outlive the pipeline no longer reach it; a reset under way finishes first.
  std::vector<std::shared_ptr<detail::CVSubscriber>> subscribers;
  {
    std::lock_guard<std::mutex> lock(subscriberMutex_);
    for (const auto& entry : subscribers_) subscribers.push_back(entry.second);
  }
  for (const auto& subscriber : subscribers) {
    std::lock_guard<std::mutex> lock(subscriber->ownerMutex);
    subscriber->owner = nullptr;
  }
  Stop();
  processingTime_.reset();
  timeBetweenFrames_.reset();
  leftLatency_.reset();
  rightLatency_.reset();
  totalLatency_.reset();
  processor_.reset();
}

bool CVPipeline::Initialize(const Config& config) {
  config_ = config;
  OMB_LOG_INFO("{} cv pipeline, using skip frame heuristic: {}", config_.cv_pipeline_id,
               config_.skip_frame_heuristic ? "true" : "false");
  const std::string prefix = "perception.cvpipeline_" + config_.cv_pipeline_id;
  // A second Initialize registers the same names: the earlier metrics leave the registry first.
  UnregisterMetric(processingTime_);
  UnregisterMetric(timeBetweenFrames_);
  UnregisterMetric(leftLatency_);
  UnregisterMetric(rightLatency_);
  UnregisterMetric(totalLatency_);
  processingTime_ =
      CreateTimerEMA(prefix + ".processing_time_ms", "Time it takes the cv pipeline to handle all algo running on it");
  timeBetweenFrames_ = CreateGaugeEMA(prefix + ".time_between_frames_ms", "Time difference between cv frames arrival", "ms");
  leftLatency_ = CreateGaugeEMA(prefix + ".left_cam_latency_ms", "Left camera latency in ms", "ms");
  rightLatency_ = CreateGaugeEMA(prefix + ".right_cam_latency_ms", "Right camera latency in ms", "ms");
  totalLatency_ = CreateGaugeEMA(prefix + ".total_cam_latency_ms",
                                 "Camera latency in ms (which meand both frames arrive for processing)", "ms");
  synchronizer_ = std::make_unique<FrameSynchronizer>(config_.sync_config);
  processor_.reset();
  processor_ = std::make_unique<Utils::ThreadedQueueProcessor<CVData>>(config_.processing_queue_size,
                                                                       "CVPipeline-" + config_.cv_pipeline_id, 5000);
  processor_->RegisterCallback([this](const CVData& data) { ProcessCVData(data); });
  return true;
}

bool CVPipeline::Initialize(const YAML::Node& node) {
  const Config config = node.as<Config>();
  return Initialize(config);
}

bool CVPipeline::Start() {
  std::unique_lock<std::mutex> lifecycle(lifecycleMutex_, std::defer_lock);
  if (OnWorker()) {
    // From inside a subscriber's callback while a Stop elsewhere waits for this worker.
    if (!lifecycle.try_lock()) return false;
  } else {
    lifecycle.lock();
  }
  if (running_.load()) return true;
  if (!processor_) {
    OMB_LOG_ERROR("Failed to start processor");
    return false;
  }
  running_.store(true);
  auto& hub = SensorHub::GetInstance();
  headposeSubscription_ = hub.RegisterCallbackToSensor<HeadposeFrame>(
      std::function<void(const HeadposeFrame&)>([this](const HeadposeFrame& frame) { UpdateHeadposeFrame(frame); }));
  cameraSubscription_ = hub.RegisterCallbackToSensor<CameraFrame>(
      std::function<void(const CameraFrame&)>([this](const CameraFrame& frame) { UpdateCameraFrame(frame); }));
  if (processor_->Start()) {
    OMB_LOG_INFO("CV pipeline started.");
    return true;
  }
  OMB_LOG_ERROR("Failed to start processor");
  return false;
}

bool CVPipeline::Stop() {
  std::unique_lock<std::mutex> lifecycle(lifecycleMutex_, std::defer_lock);
  if (OnWorker()) {
    // From inside a subscriber's callback: a Start or Stop under way elsewhere may be waiting
    // for this very worker, so never wait for it here.
    if (!lifecycle.try_lock()) return true;
  } else {
    lifecycle.lock();
  }
  if (!running_.load()) {
    // Joins a worker whose run was ended from inside its own callback.
    if (processor_ && !OnWorker()) processor_->Stop();
    return true;
  }
  running_.store(false);
  headposeSubscription_.reset();
  cameraSubscription_.reset();
  if (!processor_ || processor_->Stop()) {
    OMB_LOG_INFO("CV pipeline stopped.");
    return true;
  }
  OMB_LOG_ERROR("Failed to stop processor");
  return false;
}

std::shared_ptr<detail::CVSubscriber> CVPipeline::Add(CVDataCallback callback, std::uint64_t subscriberId) {
  std::lock_guard<std::mutex> lock(subscriberMutex_);
  if (subscribers_.count(subscriberId) != 0) {
    OMB_LOG_WARN("Subscriber already registered, ignoring");
    return nullptr;
  }
  OMB_LOG_INFO("Subscriber registered {}", subscriberId);
  auto entry = std::make_shared<detail::CVSubscriber>(subscriberId, std::move(callback), this);
  subscribers_.emplace(subscriberId, entry);
  return entry;
}

// Each starts the pipeline outside the subscriber lock: a Stop under way joins the worker, which
// needs that lock for its hand-off. Start and Stop are serialised by their own lock.
bool CVPipeline::RegisterToCVData(CVDataCallback callback, std::uint64_t subscriberId) {
  if (!Add(std::move(callback), subscriberId)) return false;
  Start();
  return true;
}

CVSubscription CVPipeline::Subscribe(CVDataCallback callback, std::uint64_t subscriberId) {
  auto entry = Add(std::move(callback), subscriberId);
  if (!entry) return {};
  // Held before the start: a start that throws leaves no subscription behind.
  CVSubscription subscription(std::move(entry));
  Start();
  return subscription;
}

bool CVPipeline::UnregisterFromCVData(std::uint64_t subscriberId) { return Remove(subscriberId, nullptr); }

bool CVPipeline::Remove(std::uint64_t subscriberId, const detail::CVSubscriber* entry) {
  std::size_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(subscriberMutex_);
    auto it = subscribers_.find(subscriberId);
    if (it == subscribers_.end() || (entry != nullptr && it->second.get() != entry)) {
      // A handle whose subscription already ended by its id has nothing to say.
      if (entry == nullptr) OMB_LOG_WARN("Subscriber not found, ignoring");
      return false;
    }
    OMB_LOG_INFO("Subscriber unregistered {}", subscriberId);
    it->second->active.store(false, std::memory_order_release);
    subscribers_.erase(it);
    remaining = subscribers_.size();
  }
  // A hand-off that copied the list before the removal finishes before the caller frees the
  // subscriber; from inside the subscriber's own callback there is nothing to wait for.
  if (deliveringThread_.load() != std::this_thread::get_id()) {
    std::lock_guard<std::mutex> wait(deliveryMutex_);
  }
  if (remaining == 0) {
    OMB_LOG_INFO("All subscribers unregistered, stopping CV pipeline.");
    Stop();
  }
  return true;
}

void CVPipeline::ProcessCVData(const CVData& data) {
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  deliveringThread_.store(std::this_thread::get_id());
  if (processingTime_) processingTime_->Start();
  std::vector<std::shared_ptr<detail::CVSubscriber>> subscribers;
  {
    std::lock_guard<std::mutex> lock(subscriberMutex_);
    subscribers.reserve(subscribers_.size());
    for (const auto& entry : subscribers_) subscribers.push_back(entry.second);
  }
  for (const auto& subscriber : subscribers) {
    // Unsubscribed since the copy (by an earlier subscriber of this triple): not called again.
    if (!subscriber->active.load(std::memory_order_acquire)) continue;
    // The process's exit closed the gate during a client's callback of the last subscriber.
    if (!Utils::ExitGate::Open()) break;
    // One failing subscriber neither ends the worker nor keeps the others from the triple.
    try {
      subscriber->callback(data);
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Subscriber {} of cv pipeline {} failed: {}", subscriber->id, config_.cv_pipeline_id, e.what());
    } catch (...) {
      OMB_LOG_ERROR("Subscriber {} of cv pipeline {} failed: unknown exception", subscriber->id,
                    config_.cv_pipeline_id);
    }
  }
  if (processingTime_) processingTime_->Stop();
  deliveringThread_.store(std::thread::id());
}

CVSubscription& CVSubscription::operator=(CVSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CVSubscription::~CVSubscription() { reset(); }

bool CVSubscription::reset() {
  std::shared_ptr<detail::CVSubscriber> entry = std::move(entry_);
  if (!entry || !entry->active.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(entry->ownerMutex);
  // A pipeline already destroyed has stopped its worker: nothing is delivered any more.
  CVPipeline* pipeline = entry->owner;
  if (pipeline == nullptr) return false;
  // The owner frees what the callback reaches once this returns: a failure is logged here.
  try {
    return pipeline->Remove(entry->id, entry.get());
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Unsubscribing {} from cv pipeline {} failed: {}", entry->id, pipeline->config_.cv_pipeline_id,
                  e.what());
  } catch (...) {
    OMB_LOG_ERROR("Unsubscribing {} from cv pipeline {} failed: unknown exception", entry->id,
                  pipeline->config_.cv_pipeline_id);
  }
  return false;
}

bool CVPipeline::UpdateHeadposeFrame(const HeadposeFrame& frame) {
  if (synchronizer_) synchronizer_->PushHeadpose(frame);
  return true;
}

void CVPipeline::SetLatency(const std::shared_ptr<Observability::GaugeEMA<float>>& gauge, std::int64_t frameTimeNs) {
  if (!gauge) return;
  // Signed: a frame stamped later than our clock gives no reading instead of a wrapped one.
  const std::int64_t latency = Utils::GetClockNs(Utils::kClockMonotonic) - frameTimeNs;
  if (latency < 0) return;
  gauge->Set(static_cast<float>(static_cast<double>(latency) * 1e-6));
}

bool CVPipeline::UpdateCameraFrame(const CameraFrame& frame) {
  if (!synchronizer_) return true;
  const std::int64_t t = frame.timestamp_ns;
  synchronizer_->PushCamera(frame);
  if (frame.is_right_camera) {
    SetLatency(rightLatency_, t);
  } else {
    std::lock_guard<std::mutex> lock(frameMutex_);
    // The first left frame only sets the reference; intervals start with the second.
    if (haveLastLeft_ && t > lastLeftFrame_.timestamp_ns && timeBetweenFrames_) {
      timeBetweenFrames_->Set(static_cast<float>(static_cast<double>(t - lastLeftFrame_.timestamp_ns) * 1e-6));
    }
    lastLeftFrame_ = frame;
    haveLastLeft_ = true;
  }
  if (!frame.is_right_camera) SetLatency(leftLatency_, t);

  auto match = synchronizer_->Match(static_cast<std::uint64_t>(t));
  if (!match) return true;

  double lastMatchedMs;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    lastMatchedTimestamp_ = static_cast<std::uint64_t>(t);
    lastMatchedMs = static_cast<double>(lastMatchedTimestamp_) * 1e-6;
  }
  SetLatency(totalLatency_, match->left.timestamp_ns);

  if (config_.skip_frame_heuristic && processingTime_ && timeBetweenFrames_) {
    const std::int64_t p = processingTime_->GetValue() / 1'000'000;
    if (ShouldSkipFrame(p, timeBetweenFrames_->GetValue(), lastMatchedMs)) return true;
  }

  CVData data;
  data.timestamp_ns = static_cast<std::uint64_t>(t);
  data.frame_id = match->left.unity_frame_id;
  data.left_image = match->left.image;
  data.right_image = match->right.image;
  data.head_pose = match->head_pose.pose;
  processor_->DiscardOldest();
  if (!processor_->Enqueue(data)) OMB_LOG_ERROR("Could not queue data on processing queue!");
  return true;
}

bool CVPipeline::ShouldSkipFrame(std::int64_t processingMs, float intervalMs, double lastMatchedMs) {
  const double p = static_cast<double>(processingMs);
  const double u = lastMatchedMs;
  const double v = p + u;
  return v - u > (static_cast<double>(intervalMs) + u) - v;
}

bool CVPipeline::OnWorker() const {
  const auto self = std::this_thread::get_id();
  return deliveringThread_.load() == self;
}

}  // namespace Ombrivance::ProcessingPipeline
