#include "sensors/sensor_types.h"

namespace Ombrivance::Sensors {

std::string_view SensorTypeName(SensorType type) {
  switch (type) {
    case SensorType::kGyroscopeUncalibrated: return "kGyroscopeUncalibrated";
    case SensorType::kAccelerometerUncalibrated: return "kAccelerometerUncalibrated";
    case SensorType::kMagnetometerUncalibrated: return "kMagnetometerUncalibrated";
    case SensorType::kGyroscope: return "kGyroscope";
    case SensorType::kAccelerometer: return "kAccelerometer";
    case SensorType::kMagnetometer: return "kMagnetometer";
    case SensorType::kHeadpose: return "kHeadpose";
    case SensorType::kHeadsetIMU: return "kHeadsetIMU";
    case SensorType::kHeadsetIMUCalibration: return "kHeadsetIMUCalibration";
    case SensorType::kHeadsetIMUCalibrated: return "kHeadsetIMUCalibrated";
    case SensorType::kHeadsetMagnetometer: return "kHeadsetMagnetometer";
    case SensorType::kHeadsetCamera: return "kHeadsetCamera";
    case SensorType::kHeadsetCameraRig: return "kHeadsetCameraRig";
    case SensorType::kMouseSensor: return "kMouseSensor";
    case SensorType::kWifiScan: return "kWifiScan";
    case SensorType::kKeyboardWorldAcceleration: return "kKeyboardWorldAcceleration";
    case SensorType::kMaxSensorType: return "kMaxSensorType";
  }
  return "";
}

}  // namespace Ombrivance::Sensors
