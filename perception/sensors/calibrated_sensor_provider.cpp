#include "sensors/calibrated_sensor_provider.h"

#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Sensors {

std::shared_ptr<CalibratedSensorProvider> CalibratedSensorProvider::GetInstance() {
  // Kept for the life of the process, like the hub that holds it.
  static const auto* instance =
      new std::shared_ptr<CalibratedSensorProvider>(std::make_shared<CalibratedSensorProvider>());
  return *instance;
}

CalibratedSensorProvider::CalibratedSensorProvider() {
  Logger::GetInstance();
  SensorHub::GetInstance();
}

CalibratedSensorProvider::~CalibratedSensorProvider() {
  // Before the biases and their lock, which the callbacks reach.
  imuSubscription_.reset();
  calibrationSubscription_.reset();
}

bool CalibratedSensorProvider::Initialize(const YAML::Node& config) {
  if (config.IsDefined()) {
    const auto decoded = config.as<CalibratedSensorProviderConfig>();
    configured_ = decoded.vidor_imu_calibration;
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = configured_;
  }
  auto& hub = SensorHub::GetInstance();
  // A second initialisation replaces the pair instead of delivering every frame twice. A
  // subscription may capture `this` where the destructor unsubscribes and waits for deliveries
  // under way, as this one's does: the callbacks reach the provider directly.
  imuSubscription_.reset();
  calibrationSubscription_.reset();
  imuSubscription_ = hub.RegisterCallbackToSensor<HeadsetImuFrame>(
      [this](const HeadsetImuFrame& frame) { OnHeadsetImuFrame(frame); });
  calibrationSubscription_ = hub.RegisterCallbackToSensor<HeadsetImuCalibrationFrame>(
      [this](const HeadsetImuCalibrationFrame& frame) { OnHeadsetImuCalibrationFrame(frame); });
  return true;
}

bool CalibratedSensorProvider::EnableSensor(SensorType) {
  enabled_.store(true);
  return true;
}

void CalibratedSensorProvider::DisableSensor(SensorType) { enabled_.store(false); }

void CalibratedSensorProvider::OnHeadsetImuCalibrationFrame(const HeadsetImuCalibrationFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_.gyro_bias = Eigen::Vector3f(frame.gyro_bias[0], frame.gyro_bias[1], -frame.gyro_bias[2]);
  active_.accel_bias = Eigen::Vector3f(frame.acc_bias[0], frame.acc_bias[1], -frame.acc_bias[2]);
}

void CalibratedSensorProvider::OnHeadsetImuFrame(const HeadsetImuFrame& frame) {
  if (!enabled_.load()) return;
  HeadsetImuFrameCalibrated calibrated;
  static_cast<FrameHeader&>(calibrated) = static_cast<const FrameHeader&>(frame);
  calibrated.location = SensorLocation::kDefault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Eigen::Vector3f& b1 = active_.gyro_bias;
    const Eigen::Vector3f& b2 = active_.accel_bias;
    for (int i = 0; i < 3; ++i) {
      calibrated.gyroscope[i] = frame.gyroscope[i] - b2(i);
      calibrated.accelerometer[i] = frame.accelerometer[i] - b1(i);
    }
  }
  calibrated.magnetometer = frame.magnetometer;
  SensorHub::GetInstance().Publish(calibrated);
}

}  // namespace Ombrivance::Sensors

namespace YAML {

bool convert<Ombrivance::Sensors::CalibratedSensorProviderConfig>::decode(
    const Node& node, Ombrivance::Sensors::CalibratedSensorProviderConfig& rhs) {
  // A missing calibration keeps the default one; only the warning reports it.
  DecodeValue(rhs.vidor_imu_calibration, node, "vidor_imu_calibration");
  return true;
}

}  // namespace YAML
