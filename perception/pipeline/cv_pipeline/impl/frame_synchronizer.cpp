#include "pipeline/cv_pipeline/impl/frame_synchronizer.h"

namespace Ombrivance::ProcessingPipeline {

std::size_t FrameSynchronizer::CapacityOf(const Sensors::SensorSyncConfig& config) {
  return config.max_queue_size > 0 ? static_cast<std::size_t>(config.max_queue_size) : 0;
}

FrameSynchronizer::FrameSynchronizer(const Sensors::SensorSyncConfig& config)
    : config_(config), headpose_(CapacityOf(config)), right_(CapacityOf(config)), left_(CapacityOf(config)) {}

void FrameSynchronizer::PushHeadpose(const Sensors::HeadposeFrame& frame) {
  headpose_.Push(static_cast<std::uint64_t>(frame.original_timestamp_ns), frame);
}

void FrameSynchronizer::PushCamera(const Sensors::CameraFrame& frame) {
  auto& buffer = frame.is_right_camera ? right_ : left_;
  buffer.Push(static_cast<std::uint64_t>(frame.original_timestamp_ns), frame);
}

std::optional<MatchedFrames> FrameSynchronizer::Match(std::uint64_t t) const {
  auto head = headpose_.GetClosest(t, config_.max_time_diff_ns);
  if (!head) return std::nullopt;
  auto right = right_.GetClosest(t, config_.max_time_diff_ns);
  if (!right) return std::nullopt;
  auto left = left_.GetClosest(t, config_.max_time_diff_ns);
  if (!left) return std::nullopt;
  return MatchedFrames{std::move(*head), std::move(*right), std::move(*left)};
}

}  // namespace Ombrivance::ProcessingPipeline
