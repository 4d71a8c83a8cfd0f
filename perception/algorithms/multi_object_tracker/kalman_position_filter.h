// A constant-velocity Kalman filter of one tracked object's position.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <Eigen/Core>
#include <opencv2/video/tracking.hpp>

#include "utils/history_buffer/history_buffer.h"

namespace Ombrivance::KeyboardTracking {
class SensorTracker;
}

namespace Ombrivance::Algorithms {

struct KalmanFilterParams {
  float max_prediction_time_seconds = 0.5f;
  float acceleration_timestamp_delta_seconds = 0.005f;
  float sigma_pos_noise = 0.0002f;
  float sigma_acc_noise = 0.05f;
  float sigma_initial_vel_noise = 1.0f;
  float sigma_initial_pos_noise = 1.0f;
};

// Constant-velocity filter of a 3D point (position, velocity) whose predictions are driven by
// world-acceleration samples. It follows a point rigidly attached to the object (the sensor
// tracker's offset), converting to and from the object's own point with the rotation at the time.
// Copies are deep: every copy owns its matrices.
class KalmanPositionFilter {
 public:
  using AccelerationHistory = Utils::HistoryBuffer<Eigen::Vector3f>;

  KalmanPositionFilter() = default;
  KalmanPositionFilter(const KalmanPositionFilter& other);
  KalmanPositionFilter& operator=(const KalmanPositionFilter& other);
  KalmanPositionFilter(KalmanPositionFilter&&) = default;
  KalmanPositionFilter& operator=(KalmanPositionFilter&&) = default;

  // Starts at `position` (the filtered point) at `time`, at rest.
  void Initialize(const KalmanFilterParams& params, const Eigen::Vector3f& position,
                  std::shared_ptr<AccelerationHistory> history, std::uint64_t time);
  void PredictTo(std::uint64_t time);
  // A measurement older than the current time is folded in from the last correction.
  void Update(std::uint64_t time, const Eigen::Vector3f& position);

  // The object's point side: `object_position` plus the tracker's rotated offset.
  void Start(const KalmanFilterParams& params, const Eigen::Vector3f& object_position,
             std::shared_ptr<AccelerationHistory> history, std::uint64_t time,
             std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker);
  void AddMeasurement(std::uint64_t time, const Eigen::Vector3f& object_position);
  // The object's point and whether the filter runs.
  std::pair<Eigen::Vector3f, bool> GetObjectPosition() const;

  bool IsInitialized() const { return initialized_; }
  std::uint64_t GetCurrentTime() const { return currentTime_; }
  std::uint64_t GetCheckpointTime() const { return checkpointTime_; }
  std::uint64_t GetPredictionHorizonNs() const { return horizonNs_; }
  std::uint64_t GetAccelerationLookAheadNs() const { return lookAheadNs_; }
  const Eigen::Vector3f& GetFilterPosition() const { return filterPosition_; }
  // (px, py, pz, vx, vy, vz) after the last prediction or correction.
  Eigen::Matrix<float, 6, 1> GetState() const;

 private:
  void PredictStep(float dt, const Eigen::Vector3f& acceleration);
  void Correct(const Eigen::Vector3f& position);
  void SaveCheckpoint();
  void RestoreCheckpoint();
  void CopyFrom(const KalmanPositionFilter& other);
  Eigen::Vector3f Offset(std::uint64_t time) const;

  std::uint64_t currentTime_ = 0;
  KalmanFilterParams params_;
  std::uint64_t horizonNs_ = 0;
  std::uint64_t lookAheadNs_ = 0;
  float accelerationVariance_ = 0.0f;
  std::uint64_t checkpointTime_ = 0;
  std::shared_ptr<AccelerationHistory> history_;
  cv::KalmanFilter filter_;
  cv::Mat checkpointStatePre_, checkpointStatePost_, checkpointCovPre_, checkpointCovPost_;
  Eigen::Vector3f filterPosition_ = Eigen::Vector3f::Zero();
  bool initialized_ = false;
  std::shared_ptr<KeyboardTracking::SensorTracker> sensorTracker_;
};

}  // namespace Ombrivance::Algorithms
