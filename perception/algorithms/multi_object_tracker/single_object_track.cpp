#include "algorithms/multi_object_tracker/single_object_track.h"

#include <algorithm>
#include <stdexcept>

#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"

namespace Ombrivance::Algorithms {

namespace {
float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
}  // namespace

SingleObjectTrack::SingleObjectTrack(std::uint64_t id, const Geometry::ObjectLocalization& localization,
                                     const Params& params,
                                     std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker)
    : id_(id),
      pose_(localization.pose),
      sensorTracker_(std::move(sensor_tracker)),
      params_(params),
      lastUpdateNs_(localization.timestamp_ns),
      score_(localization.score) {
  if (params_.use_kalman) StartFilter();
}

SingleObjectTrack::SingleObjectTrack(std::uint64_t id, TrackState state, const Geometry::ObjectLocalization& localization,
                                     std::uint32_t hits, std::uint32_t misses, const Params& params)
    : id_(id),
      pose_(localization.pose),
      params_(params),
      hits_(hits),
      misses_(misses),
      lastUpdateNs_(localization.timestamp_ns),
      state_(state),
      score_(localization.score) {
  if (params_.use_kalman) StartFilter();
}

void SingleObjectTrack::StartFilter() {
  if (!sensorTracker_) throw std::runtime_error("No sensor tracker passed when running with kalman filter");
  filter_.Start(params_.kalman_filter_params, pose_.GetTranslation(), sensorTracker_->GetAccelerationHistory(),
                lastUpdateNs_, sensorTracker_);
}

bool SingleObjectTrack::IsConfirmed() const {
  return state_ == TrackState::TrackActive || state_ == TrackState::Idle || state_ == TrackState::Lost;
}

float SingleObjectTrack::GetConfidence() const {
  if (state_ == TrackState::Removed) return 0.0f;
  const float hitTerm = Clamp01(static_cast<float>(hits_) * params_.hits_slope);
  const float missTerm = Clamp01(static_cast<float>(misses_) * params_.missed_slope);
  const float timeTerm = Clamp01(timeSinceUpdate_ * params_.t_since_update_slope);
  return Clamp01((hitTerm - missTerm - timeTerm) * score_);
}

void SingleObjectTrack::Predict(std::uint64_t time_ns) {
  timeSinceUpdate_ = static_cast<float>(static_cast<double>(time_ns - lastUpdateNs_) / 1e9);
  if (params_.use_kalman) {
    filter_.PredictTo(time_ns);
    if (state_ == TrackState::TrackActive) {
      const auto [position, valid] = filter_.GetObjectPosition();
      if (valid) pose_.SetTranslation(position);
    }
  }
  switch (state_) {
    case TrackState::Idle:
      if (moved_) {
        state_ = TrackState::TrackActive;
      } else if (GetConfidence() < params_.idle_in_fov_lost_threshold && priorInFov_) {
        state_ = TrackState::Lost;
      }
      break;
    case TrackState::TrackActive:
      if (GetConfidence() < params_.lost_threshold) state_ = TrackState::Lost;
      break;
    default: break;
  }
}

void SingleObjectTrack::Update(const Geometry::ObjectLocalization& localization, bool is_static) {
  ++hits_;
  timeSinceUpdate_ = 0.0f;
  misses_ = 0;
  lastUpdateNs_ = localization.timestamp_ns;
  const bool accept =
      localization.score >= params_.static_score_threshold || moved_ || localization.score > score_;
  if (params_.use_kalman) {
    filter_.AddMeasurement(localization.timestamp_ns, localization.pose.GetTranslation());
    const auto [position, valid] = filter_.GetObjectPosition();
    if (state_ != TrackState::Idle && valid) {
      pose_.SetTranslation(position);
      score_ = params_.kalman_score_slope * localization.score + (1.0f - params_.kalman_score_slope) * score_;
    } else if (accept) {
      pose_ = localization.pose;
      score_ = localization.score;
    }
  } else if (accept) {
    pose_ = localization.pose;
    score_ = localization.score;
  }
  switch (state_) {
    case TrackState::Lost: state_ = TrackState::TrackActive; break;
    case TrackState::TrackActive:
      if (!moved_) state_ = TrackState::Idle;
      break;
    case TrackState::New:
      if (GetConfidence() >= params_.track_threshold) state_ = TrackState::TrackActive;
      break;
    default: break;
  }
  if (is_static) moved_ = false;
}

void SingleObjectTrack::MarkMissed() {
  if (state_ == TrackState::Idle && !priorInFov_) return;
  ++misses_;
  switch (state_) {
    case TrackState::Lost:
      if (GetConfidence() < params_.remove_threshold) state_ = TrackState::Removed;
      break;
    case TrackState::TrackActive:
      if (GetConfidence() < params_.lost_threshold) state_ = TrackState::Lost;
      break;
    case TrackState::New:
      if (misses_ > static_cast<std::uint32_t>(params_.max_missed_attempts_new_state)) state_ = TrackState::Removed;
      break;
    default: break;
  }
}

void SingleObjectTrack::MarkMoved(bool is_static) {
  if (!is_static) moved_ = true;
}

std::ostream& operator<<(std::ostream& os, const SingleObjectTrack& track) {
  os << "Track Id: " << track.GetId() << "\n"
     << "Position: " << track.GetPosition() << "\n"
     << "Confidence: " << track.GetConfidence() << "\n"
     << "State: " << static_cast<std::int32_t>(track.GetState()) << "\n"
     << "Hits: " << track.GetHits() << "\n"
     << "Misses: " << track.GetMisses() << "\n"
     << "Time since update: " << track.GetTimeSinceUpdate() << "\n"
     << "Prior in FOV: " << (track.GetPriorInFov() ? 1 : 0) << "\n";
  return os;
}

}  // namespace Ombrivance::Algorithms
