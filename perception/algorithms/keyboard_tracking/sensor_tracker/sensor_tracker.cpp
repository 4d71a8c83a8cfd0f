#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::KeyboardTracking {

namespace {

const Eigen::Quaternionf kRx180(0, 1, 0, 0);  // w, x, y, z: half turn about X

Eigen::Quaternionf Slerp(const Eigen::Quaternionf& a, const Eigen::Quaternionf& b, float f) {
  const float d = a.coeffs().dot(b.coeffs());
  float w0 = 1.0f - f, w1 = f;
  if (std::fabs(d) < 0.9999999f) {
    const float theta = std::acos(std::fabs(d));
    const float s = std::sin(theta);
    w0 = std::sin((1.0f - f) * theta) / s;
    w1 = std::sin(f * theta) / s;
  }
  if (d < 0) w1 = -w1;
  Eigen::Quaternionf out;
  out.coeffs() = w0 * a.coeffs() + w1 * b.coeffs();
  return out;
}

// −90° about X: the keyboard's surface normal onto world up.
Eigen::Matrix3f MinusQuarterX() {
  Eigen::Matrix3f k;
  k.col(0) << 1, 0, 0;
  k.col(1) << 0, 0, -1;
  k.col(2) << 0, 1, 0;
  return k;
}

}  // namespace

bool KeyboardSensorTrackerProvider::PublishAcceleration(const Eigen::Vector3f& acceleration, std::uint64_t timestampNs) {
  Sensors::KeyboardWorldAccelerationFrame frame;
  frame.original_timestamp_ns = static_cast<std::int64_t>(timestampNs);
  frame.timestamp_ns = static_cast<std::int64_t>(timestampNs);
  frame.acceleration = acceleration;
  Sensors::SensorHub::GetInstance().Publish(frame);
  return true;
}

std::optional<std::string> ReadFirstLine(std::string path) {
  std::ifstream in(Utils::FsPathOf(path));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (line.empty()) return std::nullopt;
  return line;
}

SensorTracker::~SensorTracker() {
  Unsubscribe();
  accelHistory_.reset();
  rotationHistory_.reset();
  provider_.reset();
}

void SensorTracker::Unsubscribe() {
  gyroSubscription_.reset();
  accelSubscription_.reset();
}

bool SensorTracker::Initialize(const YAML::Node& config) {
  // Earlier subscriptions go first (waiting for deliveries in flight), so no sample sees a
  // half-replaced tracker.
  Unsubscribe();
  KeyboardModel model = KeyboardModel::GetKeyboardModelFromConfig(config["keyboard_model"]);
  const YAML::Node section = config["sensor_tracker"];
  if (!section.IsDefined()) throw YAML::InvalidNode("sensor_tracker");
  {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    keyboardModel_ = std::move(model);
    const Eigen::Matrix4f& imu = keyboardModel_.keyboard_p_imu;
    qKpi_ = Eigen::Quaternionf(Eigen::Matrix3f(imu.topLeftCorner<3, 3>()));
    pKpi_ = imu.topRightCorner<3, 1>();
    section_ = section;
  }
  SetConfigByAPMode(false);
  YAML::DecodeValue(settings_.acceleration_EMA_alpha, section_, "acceleration_EMA_alpha");
  YAML::DecodeValue(settings_.use_calibrated_yaw_to_filter_localizations, section_,
                    "use_calibrated_yaw_to_filter_localizations");
  YAML::DecodeValue(settings_.max_angle_to_imu_rotation_deg, section_, "max_angle_to_imu_rotation_deg");
  YAML::DecodeValue(settings_.min_angle_to_imu_rotation_deg, section_, "min_angle_to_imu_rotation_deg");
  {
    std::lock_guard<std::mutex> lock(emaMutex_);
    emaFirst_ = true;
  }
  std::int64_t accelLength = 256, rotationLength = 256;
  YAML::DecodeValue(accelLength, config, "accel_buffer_length");
  YAML::DecodeValue(rotationLength, config, "rotations_buffer_length");

  Geometry::KeyboardCalibration calibration;
  if (config["keyboard_calibration_string"].IsDefined()) {
    OMB_LOG_INFO("loading keyboard calibration from config");
    calibration = Geometry::LoadKeyboardCalibrationFromNode(config["keyboard_calibration_string"]);
  } else if (config["keyboard_calibration_path"].IsDefined()) {
    OMB_LOG_INFO("loading keyboard calibration from file");
    calibration = Geometry::LoadKeyboardCalibration(config["keyboard_calibration_path"].as<std::string>());
  } else {
    OMB_LOG_CRITICAL("keyboard_calibration or keyboard_calibration_path not specified, using the default calibration");
  }
  {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    {
      std::lock_guard<std::mutex> h(historyMutex_);
      accelHistory_ = std::make_shared<Utils::HistoryBuffer<Eigen::Vector3f>>(
          static_cast<std::size_t>(std::max<std::int64_t>(accelLength, 0)));
      rotationHistory_ = std::make_shared<Utils::HistoryBuffer<Eigen::Quaternionf>>(
          static_cast<std::size_t>(std::max<std::int64_t>(rotationLength, 0)));
    }
    calibration_ = calibration;
    ahrs_.Initialize(section_["ahrs"]);
  }

  // The tracker is shared, and its subscriptions hold it weakly. Capturing `this` would be
  // allowed too (the destructor unsubscribes and waits for deliveries under way); weak stays.
  const std::weak_ptr<SensorTracker> weak = weak_from_this();
  auto& hub = Sensors::SensorHub::GetInstance();
  gyroSubscription_ = hub.RegisterCallbackToSensor<Sensors::GyroscopeUncalibratedSample>(
      [weak](const Sensors::GyroscopeUncalibratedSample& s) {
        if (auto self = weak.lock()) self->OnGyroscopeSample(s);
      });
  accelSubscription_ = hub.RegisterCallbackToSensor<Sensors::AccelerometerUncalibratedSample>(
      [weak](const Sensors::AccelerometerUncalibratedSample& s) {
        if (auto self = weak.lock()) self->OnAccelerometerSample(s);
      });
  motionDetector_->Initialize(section_["motion_detector"]);
  {
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    qYaw_ = Eigen::Quaternionf(0.70710677f, -0.70710677f, 0, 0);
  }
  // The accelerometer callback, subscribed above, reads the provider under the sample lock.
  auto provider = std::make_shared<KeyboardSensorTrackerProvider>();
  std::shared_ptr<KeyboardSensorTrackerProvider> earlier;
  {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    earlier = std::exchange(provider_, provider);
  }
  hub.RegisterSensorDataProvider(provider, true);
  return true;
}

void SensorTracker::SetConfigByAPMode(bool ap) {
  OMB_LOG_INFO("Setting SensorTracker config by AP mode: {}", ap);
  const std::string s = ap ? "_ap" : "";
  YAML::DecodeValue(settings_.update_yaw_calibration_between_localizations, section_,
                    "update_yaw_calibration_between_localizations" + s);
  YAML::DecodeValue(settings_.tracker_yaw_correction_rate, section_, "tracker_yaw_correction_rate" + s);
  YAML::DecodeValue(settings_.min_yaw_correction_score, section_, "min_yaw_correction_score" + s);
  YAML::DecodeValue(settings_.acceleration_norm_penalty_factor, section_, "acceleration_norm_penalty_factor" + s);
  YAML::DecodeValue(settings_.acceleration_norm_noise_threshold, section_, "acceleration_norm_noise_threshold" + s);
  YAML::DecodeValue(settings_.max_acceleration_penalty, section_, "max_acceleration_penalty" + s);
  float seconds = 0;
  if (YAML::DecodeValue(seconds, section_, "tracker_max_yaw_calibration_time_s" + s)) {
    const auto age = static_cast<std::int64_t>(static_cast<double>(seconds) * 1e9);
    maxYawCalibrationAgeNs_.store(age);
    lastYawCalibrationNs_.store(-age);
  }
}

void SensorTracker::NoteSampleTime(std::int64_t t) {
  const std::int64_t newest = newestSampleNs_.load();
  if (t > newest) newestSampleNs_.exchange(t);
}

Eigen::Quaternionf SensorTracker::PublishedOrientation() const {
  std::lock_guard<std::mutex> lock(orientationMutex_);
  return orientation_;
}

void SensorTracker::OnGyroscopeSample(const Sensors::GyroscopeUncalibratedSample& sample) {
  NoteSampleTime(sample.original_timestamp_ns);
  std::lock_guard<std::mutex> lock(sampleMutex_);
  calibration_.gyro.b = Eigen::Vector3f(sample.bias_x, sample.bias_y, sample.bias_z);
  const Eigen::Vector3f rate = calibration_.gyro.Apply(Eigen::Vector3f(sample.x, sample.y, sample.z));
  ahrs_.UpdateGyro(sample.original_timestamp_ns, rate);
  const Eigen::Quaternionf q = ahrs_.GetOrientation();
  {
    std::lock_guard<std::mutex> o(orientationMutex_);
    orientation_ = q;
  }
  if (const auto history = GetRotationHistory()) {
    history->Add(static_cast<std::uint64_t>(sample.original_timestamp_ns), kRx180 * q * qKpi_.inverse());
  }
}

void SensorTracker::OnAccelerometerSample(const Sensors::AccelerometerUncalibratedSample& sample) {
  const std::int64_t t = sample.original_timestamp_ns;
  NoteSampleTime(t);
  std::lock_guard<std::mutex> lock(sampleMutex_);
  const Eigen::Vector3f a = calibration_.accel.Apply(Eigen::Vector3f(sample.x, sample.y, sample.z));
  ahrs_.UpdateAccel(t, a);
  {
    std::lock_guard<std::mutex> o(orientationMutex_);
    orientation_ = ahrs_.GetOrientation();
  }
  accelSeen_.store(true);
  if (!calibrated_.load()) return;
  Eigen::Vector3f world;
  {
    std::lock_guard<std::mutex> c(calibrationMutex_);
    const Eigen::Quaternionf q = PublishedOrientation();
    world = (qYaw_ * kRx180 * q).toRotationMatrix() * a + Eigen::Vector3f(0, 9.8f, 0);
  }
  if (provider_) provider_->PublishAcceleration(world, static_cast<std::uint64_t>(t));
  if (const auto history = GetAccelerationHistory()) history->Add(static_cast<std::uint64_t>(t), world);
  {
    std::lock_guard<std::mutex> e(emaMutex_);
    const float alpha = settings_.acceleration_EMA_alpha;
    ema_ = emaFirst_ ? world : Eigen::Vector3f(alpha * world + (1.0f - alpha) * ema_);
    emaFirst_ = false;
    largestEmaNorm_ = std::max(largestEmaNorm_, ema_.norm());
  }
  motionDetector_->OnWorldAccel(world, static_cast<std::uint64_t>(t));
}

Eigen::Quaternionf SensorTracker::GetRotation() const { return kRx180 * PublishedOrientation() * qKpi_.inverse(); }

Eigen::Quaternionf SensorTracker::GetRotationAt(std::uint64_t timeNs) const {
  const auto history = GetRotationHistory();
  if (!history) return Eigen::Quaternionf::Identity();
  const auto entry = history->GetClosest(timeNs);
  return entry ? entry->value : Eigen::Quaternionf::Identity();
}

Eigen::Quaternionf SensorTracker::GetCalibratedRotationAt(std::uint64_t timeNs) const {
  std::lock_guard<std::mutex> lock(calibrationMutex_);
  return qYaw_ * GetRotationAt(timeNs);
}

Eigen::Vector3f SensorTracker::RotatePointAt(std::uint64_t timeNs) const {
  std::lock_guard<std::mutex> lock(calibrationMutex_);
  return (qYaw_ * GetRotationAt(timeNs)).toRotationMatrix() * pKpi_;
}

Eigen::Matrix3f SensorTracker::ComputeYawCorrection(const Eigen::Quaternionf& localization, std::uint64_t timeNs) const {
  const Eigen::Quaternionf c = localization * GetRotationAt(timeNs).inverse();
  float l = 2 * (c.x() * c.y() - c.z() * c.w());
  float h = 2 * (c.w() * c.x() + c.y() * c.z());
  const float n = std::sqrt(l * l + h * h);
  if (n > 0) {
    l /= n;
    h /= n;
  }
  Eigen::Matrix3f m;
  m.col(0) << -h, 0, l;
  m.col(1) << l, 0, h;
  m.col(2) << 0, 1, 0;
  return m;
}

bool SensorTracker::CalibrateYaw(const Geometry::Pose& pose, std::uint64_t timeNs) {
  lastYawCalibrationNs_.store(static_cast<std::int64_t>(static_cast<double>(newestSampleNs_.load()) -
                                                        0.5 * static_cast<double>(maxYawCalibrationAgeNs_.load())));
  const Eigen::Quaternionf qLoc(Eigen::Matrix3f(pose.GetRotation() * MinusQuarterX()));
  {
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    qYaw_ = Eigen::Quaternionf(ComputeYawCorrection(qLoc, timeNs));
    yawTarget_ = qYaw_;
    hardCalibrated_ = true;
  }
  return calibrated_.exchange(true);
}

bool SensorTracker::SetYawFromDirection(const Eigen::Vector3f& v) {
  {
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    const Eigen::Quaternionf r = GetRotation();
    Eigen::Matrix3f d;
    d.col(0) << v.z(), 0, -v.x();
    d.col(1) << -v.x(), 0, -v.z();
    d.col(2) << 0, 1, 0;
    qYaw_ = Eigen::Quaternionf(Eigen::Matrix3f(d * r.toRotationMatrix().transpose()));
  }
  return calibrated_.exchange(true);
}

void SensorTracker::UpdateYawCalibration(const Eigen::Quaternionf& localization, std::uint64_t timeNs) {
  if (!accelSeen_.load()) return;
  const Eigen::Matrix3f m = ComputeYawCorrection(localization, timeNs);
  const Eigen::Quaternionf target(m);
  lastYawCalibrationNs_.store(static_cast<std::int64_t>(timeNs));
  {
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    yawTarget_ = target;
    if (calibrated_.load() && !hardCalibrated_) {
      qYaw_ = Slerp(qYaw_, target, settings_.tracker_yaw_correction_rate);
    } else {
      qYaw_ = target;
      hardCalibrated_ = false;
    }
  }
  std::lock_guard<std::mutex> e(emaMutex_);
  largestEmaNorm_ = 0;
  calibrated_.store(true);
}

bool SensorTracker::TryUpdateYawCalibration(const KeyboardLocalization& localization) {
  if (localization.score < settings_.min_yaw_correction_score) return false;
  UpdateYawCalibration(localization.pose.GetQuaternion(), localization.timestamp_ns);
  return true;
}

void SensorTracker::UpdateYawBetweenLocalizations() {
  if (!calibrated_.load() || !settings_.update_yaw_calibration_between_localizations) return;
  std::lock_guard<std::mutex> lock(calibrationMutex_);
  qYaw_ = Slerp(qYaw_, yawTarget_, settings_.tracker_yaw_correction_rate);
}

float SensorTracker::GetAngleToImuRotation(const Eigen::Quaternionf& localization, std::uint64_t timeNs) const {
  const Eigen::Quaternionf prediction =
      settings_.use_calibrated_yaw_to_filter_localizations && calibrated_.load()
          ? GetCalibratedRotationAt(timeNs)
          : Eigen::Quaternionf(ComputeYawCorrection(localization, timeNs)) * GetRotationAt(timeNs);
  const Eigen::Quaternionf relative = localization.inverse() * prediction;
  return 2.0f * std::atan2(relative.vec().norm(), std::fabs(relative.w())) * 180.0f / 3.14159265358979323846f;
}

KeyboardLocalization SensorTracker::FilterLocalization(const KeyboardLocalization& localization) const {
  KeyboardLocalization out = localization;
  const float angle = std::fabs(GetAngleToImuRotation(localization.pose.GetQuaternion(), localization.timestamp_ns));
  const float lo = settings_.min_angle_to_imu_rotation_deg;
  const float hi = settings_.max_angle_to_imu_rotation_deg;
  if (angle > hi) {
    out.score = 0;
  } else if (angle >= lo) {
    out.score *= 1.0f - (angle - lo) / (hi - lo);
  }
  out.flag = 0;
  return out;
}

float SensorTracker::GetRotationConfidence() const {
  float penalty = 1;
  {
    std::lock_guard<std::mutex> lock(emaMutex_);
    if (largestEmaNorm_ > settings_.acceleration_norm_noise_threshold) {
      penalty = std::min(settings_.max_acceleration_penalty,
                         largestEmaNorm_ * settings_.acceleration_norm_penalty_factor) +
                1;
    }
  }
  const double f = static_cast<double>(newestSampleNs_.load() - lastYawCalibrationNs_.load()) /
                   static_cast<double>(maxYawCalibrationAgeNs_.load()) * penalty;
  return static_cast<float>(1.0 - std::clamp(f, 0.0, 1.0));
}

std::shared_ptr<Utils::HistoryBuffer<Eigen::Vector3f>> SensorTracker::GetAccelerationHistory() const {
  std::lock_guard<std::mutex> lock(historyMutex_);
  return accelHistory_;
}

std::shared_ptr<Utils::HistoryBuffer<Eigen::Quaternionf>> SensorTracker::GetRotationHistory() const {
  std::lock_guard<std::mutex> lock(historyMutex_);
  return rotationHistory_;
}

Eigen::Quaternionf SensorTracker::GetYawCalibration() const {
  std::lock_guard<std::mutex> lock(calibrationMutex_);
  return qYaw_;
}

}  // namespace Ombrivance::KeyboardTracking
