// One object followed by the multi-object tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include <Eigen/Core>

#include "algorithms/multi_object_tracker/kalman_position_filter.h"
#include "geometry/pose.h"
#include "localization/object_localization.h"

namespace Ombrivance::KeyboardTracking {
class SensorTracker;
}

namespace Ombrivance::Algorithms {

enum class TrackState : std::int32_t { New = 0, TrackActive = 1, Idle = 2, Lost = 3, Removed = 4 };

// One followed object: its pose (world frame), hits and misses, state and confidence.
class SingleObjectTrack {
 public:
  struct Params {
    float missed_slope = 0.04f;
    float hits_slope = 0.15f;
    float t_since_update_slope = 0.0f;  // per second
    std::int32_t max_missed_attempts_new_state = 4;
    float track_threshold = 0.7f;
    float lost_threshold = 0.6f;
    float idle_in_fov_lost_threshold = 0.05f;
    float remove_threshold = 0.05f;
    bool use_kalman = false;
    float kalman_score_slope = 0.1f;
    float static_score_threshold = 0.85f;
    KalmanFilterParams kalman_filter_params;
  };

  // A new track from one localization; with `use_kalman` the sensor tracker is required
  // (std::runtime_error otherwise).
  SingleObjectTrack(std::uint64_t id, const Geometry::ObjectLocalization& localization, const Params& params,
                    std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker);
  // A track in a given state, without a sensor tracker.
  SingleObjectTrack(std::uint64_t id, TrackState state, const Geometry::ObjectLocalization& localization,
                    std::uint32_t hits, std::uint32_t misses, const Params& params);

  void Predict(std::uint64_t time_ns);
  void Update(const Geometry::ObjectLocalization& localization, bool is_static);
  void MarkMissed();
  void MarkMoved(bool is_static);
  float GetConfidence() const;

  std::uint64_t GetId() const { return id_; }
  TrackState GetState() const { return state_; }
  void SetState(TrackState state) { state_ = state; }
  bool IsConfirmed() const;
  std::uint32_t GetHits() const { return hits_; }
  std::uint32_t GetMisses() const { return misses_; }
  float GetTimeSinceUpdate() const { return timeSinceUpdate_; }
  Eigen::Vector3f GetPosition() const { return pose_.GetTranslation(); }
  Geometry::Pose GetPose() const { return pose_; }
  bool GetPriorInFov() const { return priorInFov_; }
  void SetPriorInFov(bool in_fov) { priorInFov_ = in_fov; }
  bool GetMoved() const { return moved_; }
  float GetScore() const { return score_; }
  std::uint64_t GetLastUpdateNs() const { return lastUpdateNs_; }
  const KalmanPositionFilter& GetFilter() const { return filter_; }
  const Params& GetParams() const { return params_; }

 private:
  void StartFilter();

  std::uint64_t id_;
  Geometry::Pose pose_;
  KalmanPositionFilter filter_;
  std::shared_ptr<KeyboardTracking::SensorTracker> sensorTracker_;
  Params params_;
  std::uint32_t hits_ = 1;
  std::uint32_t misses_ = 0;
  std::uint64_t lastUpdateNs_ = 0;
  float timeSinceUpdate_ = 0.0f;  // seconds
  bool moved_ = true;
  TrackState state_ = TrackState::New;
  float score_ = 0.0f;
  bool priorInFov_ = false;
};

std::ostream& operator<<(std::ostream& os, const SingleObjectTrack& track);

}  // namespace Ombrivance::Algorithms
