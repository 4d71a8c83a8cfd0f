// Pairs head-pose and camera frames by time for the camera pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "sensors/headset_frames.h"
#include "sensors/sensor_sync_config.h"

namespace Ombrivance::ProcessingPipeline {

// Fixed-capacity buffer of recent frames of one stream, keyed by nanosecond time, oldest first.
template <typename Frame>
class TimedFrameBuffer {
 public:
  explicit TimedFrameBuffer(std::size_t capacity) : capacity_(capacity) {}

  void Push(std::uint64_t key, const Frame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ == 0) return;
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.emplace_back(key, frame);
  }

  // The entry closest to t, when it lies within maxDiff of t.
  std::optional<Frame> GetClosest(std::uint64_t t, std::int64_t maxDiff) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto index = FindClosestByTimestamp(t);
    if (!index) return std::nullopt;
    const auto& [key, frame] = entries_[*index];
    const std::uint64_t diff = t > key ? t - key : key - t;
    if (maxDiff < 0 || diff > static_cast<std::uint64_t>(maxDiff)) return std::nullopt;
    return frame;
  }

  // Index of the closest entry; on equal distance the later one.
  std::optional<std::size_t> FindClosestByTimestamp(std::uint64_t t) const {
    if (entries_.empty()) return std::nullopt;
    std::size_t lo = 0;
    std::size_t hi = entries_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (entries_[mid].first < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == entries_.size()) return entries_.size() - 1;
    if (lo == 0) return 0;
    const std::uint64_t later = entries_[lo].first;
    const std::uint64_t earlier = entries_[lo - 1].first;
    return (t - earlier) < (later - t) ? lo - 1 : lo;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, Frame>> entries_;
};

using CameraFrameBuffer = TimedFrameBuffer<Sensors::CameraFrame>;

struct MatchedFrames {
  Sensors::HeadposeFrame head_pose;
  Sensors::CameraFrame right;
  Sensors::CameraFrame left;
};

// Pairs head-pose, right and left frames by time.
class FrameSynchronizer {
 public:
  explicit FrameSynchronizer(const Sensors::SensorSyncConfig& config);

  void PushHeadpose(const Sensors::HeadposeFrame& frame);
  void PushCamera(const Sensors::CameraFrame& frame);

  // All three streams within max_time_diff_ns of t, looked up one buffer at a time.
  std::optional<MatchedFrames> Match(std::uint64_t t) const;

  const Sensors::SensorSyncConfig& Config() const { return config_; }

 private:
  static std::size_t CapacityOf(const Sensors::SensorSyncConfig& config);

  Sensors::SensorSyncConfig config_;
  TimedFrameBuffer<Sensors::HeadposeFrame> headpose_;
  CameraFrameBuffer right_;
  CameraFrameBuffer left_;
};

}  // namespace Ombrivance::ProcessingPipeline
