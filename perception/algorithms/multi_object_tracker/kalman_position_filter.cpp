#include "algorithms/multi_object_tracker/kalman_position_filter.h"

#include <algorithm>
#include <cmath>

#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"

namespace Ombrivance::Algorithms {

namespace {

std::uint64_t SecondsToNs(float seconds) { return static_cast<std::uint64_t>(seconds * 1e9f); }

float NsToSeconds(std::uint64_t ns) { return static_cast<float>(static_cast<double>(ns) / 1e9); }

}  // namespace

KalmanPositionFilter::KalmanPositionFilter(const KalmanPositionFilter& other) { CopyFrom(other); }

KalmanPositionFilter& KalmanPositionFilter::operator=(const KalmanPositionFilter& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void KalmanPositionFilter::CopyFrom(const KalmanPositionFilter& other) {
  currentTime_ = other.currentTime_;
  params_ = other.params_;
  horizonNs_ = other.horizonNs_;
  lookAheadNs_ = other.lookAheadNs_;
  accelerationVariance_ = other.accelerationVariance_;
  checkpointTime_ = other.checkpointTime_;
  history_ = other.history_;
  // cv::KalmanFilter and cv::Mat copy by reference; a copied track must not share its matrices.
  const cv::KalmanFilter& f = other.filter_;
  filter_ = cv::KalmanFilter();
  filter_.statePre = f.statePre.clone();
  filter_.statePost = f.statePost.clone();
  filter_.transitionMatrix = f.transitionMatrix.clone();
  filter_.controlMatrix = f.controlMatrix.clone();
  filter_.measurementMatrix = f.measurementMatrix.clone();
  filter_.processNoiseCov = f.processNoiseCov.clone();
  filter_.measurementNoiseCov = f.measurementNoiseCov.clone();
  filter_.errorCovPre = f.errorCovPre.clone();
  filter_.gain = f.gain.clone();
  filter_.errorCovPost = f.errorCovPost.clone();
  filter_.temp1 = f.temp1.clone();
  filter_.temp2 = f.temp2.clone();
  filter_.temp3 = f.temp3.clone();
  filter_.temp4 = f.temp4.clone();
  filter_.temp5 = f.temp5.clone();
  checkpointStatePre_ = other.checkpointStatePre_.clone();
  checkpointStatePost_ = other.checkpointStatePost_.clone();
  checkpointCovPre_ = other.checkpointCovPre_.clone();
  checkpointCovPost_ = other.checkpointCovPost_.clone();
  filterPosition_ = other.filterPosition_;
  initialized_ = other.initialized_;
  sensorTracker_ = other.sensorTracker_;
}

void KalmanPositionFilter::Initialize(const KalmanFilterParams& params, const Eigen::Vector3f& position,
                                      std::shared_ptr<AccelerationHistory> history, std::uint64_t time) {
  currentTime_ = time;
  checkpointTime_ = time;
  params_ = params;
  horizonNs_ = SecondsToNs(params.max_prediction_time_seconds);
  lookAheadNs_ = SecondsToNs(params.acceleration_timestamp_delta_seconds);
  accelerationVariance_ = params.sigma_acc_noise * params.sigma_acc_noise;
  history_ = std::move(history);

  filter_.init(6, 3, 3, CV_32F);
  filter_.measurementMatrix = cv::Mat::zeros(3, 6, CV_32F);
  for (int i = 0; i < 3; ++i) filter_.measurementMatrix.at<float>(i, i) = 1.0f;
  filter_.measurementNoiseCov = cv::Mat::eye(3, 3, CV_32F) * (params.sigma_pos_noise * params.sigma_pos_noise);
  filter_.transitionMatrix = cv::Mat::eye(6, 6, CV_32F);
  filter_.processNoiseCov = cv::Mat::zeros(6, 6, CV_32F);
  filter_.controlMatrix = cv::Mat::zeros(6, 3, CV_32F);

  cv::Mat state = cv::Mat::zeros(6, 1, CV_32F);
  for (int i = 0; i < 3; ++i) state.at<float>(i) = position(i);
  state.copyTo(filter_.statePre);
  state.copyTo(filter_.statePost);
  cv::Mat cov = cv::Mat::zeros(6, 6, CV_32F);
  const float pos = params.sigma_initial_pos_noise * params.sigma_initial_pos_noise;
  const float vel = params.sigma_initial_vel_noise * params.sigma_initial_vel_noise;
  for (int i = 0; i < 3; ++i) {
    cov.at<float>(i, i) = pos;
    cov.at<float>(i + 3, i + 3) = vel;
  }
  cov.copyTo(filter_.errorCovPre);
  cov.copyTo(filter_.errorCovPost);

  filterPosition_ = position;
  SaveCheckpoint();
  initialized_ = true;
}

void KalmanPositionFilter::PredictStep(float dt, const Eigen::Vector3f& acceleration) {
  const float dt2 = dt * dt;
  const float dt3 = std::pow(dt, 3.0f);
  const float dt4 = std::pow(dt, 4.0f);
  cv::Mat& f = filter_.transitionMatrix;
  cv::Mat& q = filter_.processNoiseCov;
  cv::Mat& b = filter_.controlMatrix;
  for (int i = 0; i < 3; ++i) {
    f.at<float>(i, i + 3) = dt;
    q.at<float>(i, i) = accelerationVariance_ * dt4 / 4.0f;
    q.at<float>(i, i + 3) = accelerationVariance_ * dt3 / 2.0f;
    q.at<float>(i + 3, i) = accelerationVariance_ * dt3 / 2.0f;
    q.at<float>(i + 3, i + 3) = accelerationVariance_ * dt2;
    b.at<float>(i, i) = dt2 / 2.0f;
    b.at<float>(i + 3, i) = dt;
  }
  const cv::Mat u = (cv::Mat_<float>(3, 1) << acceleration.x(), acceleration.y(), acceleration.z());
  const cv::Mat predicted = filter_.predict(u);
  for (int i = 0; i < 3; ++i) filterPosition_(i) = predicted.at<float>(i);
}

void KalmanPositionFilter::PredictTo(std::uint64_t time) {
  if (time < currentTime_) return;
  if (time - checkpointTime_ > horizonNs_) {
    initialized_ = false;
    return;
  }
  if (history_) {
    for (const auto& sample : history_->GetSamplesBetween(currentTime_, time + lookAheadNs_)) {
      const std::uint64_t s = std::min(sample.time, time);
      PredictStep(NsToSeconds(s - currentTime_), sample.value);
      currentTime_ = s;
    }
  }
  PredictStep(NsToSeconds(time - currentTime_), Eigen::Vector3f::Zero());
  currentTime_ = time;
}

void KalmanPositionFilter::Correct(const Eigen::Vector3f& position) {
  const cv::Mat z = (cv::Mat_<float>(3, 1) << position.x(), position.y(), position.z());
  const cv::Mat corrected = filter_.correct(z);
  for (int i = 0; i < 3; ++i) filterPosition_(i) = corrected.at<float>(i);
}

void KalmanPositionFilter::Update(std::uint64_t time, const Eigen::Vector3f& position) {
  if (time < currentTime_) RestoreCheckpoint();
  PredictTo(time);
  if (initialized_) {
    Correct(position);
    currentTime_ = time;
    checkpointTime_ = time;
    SaveCheckpoint();
  } else {
    Initialize(params_, position, history_, time);
  }
}

void KalmanPositionFilter::SaveCheckpoint() {
  checkpointStatePre_ = filter_.statePre.clone();
  checkpointStatePost_ = filter_.statePost.clone();
  checkpointCovPre_ = filter_.errorCovPre.clone();
  checkpointCovPost_ = filter_.errorCovPost.clone();
}

void KalmanPositionFilter::RestoreCheckpoint() {
  checkpointStatePre_.copyTo(filter_.statePre);
  checkpointStatePost_.copyTo(filter_.statePost);
  checkpointCovPre_.copyTo(filter_.errorCovPre);
  checkpointCovPost_.copyTo(filter_.errorCovPost);
  currentTime_ = checkpointTime_;
}

Eigen::Matrix<float, 6, 1> KalmanPositionFilter::GetState() const {
  Eigen::Matrix<float, 6, 1> x = Eigen::Matrix<float, 6, 1>::Zero();
  if (filter_.statePost.empty()) return x;
  for (int i = 0; i < 6; ++i) x(i) = filter_.statePost.at<float>(i);
  return x;
}

Eigen::Vector3f KalmanPositionFilter::Offset(std::uint64_t time) const {
  return sensorTracker_ ? sensorTracker_->RotatePointAt(time) : Eigen::Vector3f::Zero();
}

void KalmanPositionFilter::Start(const KalmanFilterParams& params, const Eigen::Vector3f& object_position,
                                 std::shared_ptr<AccelerationHistory> history, std::uint64_t time,
                                 std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker) {
  sensorTracker_ = std::move(sensor_tracker);
  Initialize(params, object_position + Offset(time), std::move(history), time);
}

void KalmanPositionFilter::AddMeasurement(std::uint64_t time, const Eigen::Vector3f& object_position) {
  Update(time, object_position + Offset(time));
}

std::pair<Eigen::Vector3f, bool> KalmanPositionFilter::GetObjectPosition() const {
  if (!initialized_) return {Eigen::Vector3f::Zero(), false};
  return {filterPosition_ - Offset(currentTime_), true};
}

}  // namespace Ombrivance::Algorithms
