// The sensor types, their locations and the header every frame carries.
#pragma once

#include <cstdint>
#include <string_view>

namespace Ombrivance::Sensors {

enum class SensorType : std::int32_t {
  kGyroscopeUncalibrated = 0,
  kAccelerometerUncalibrated = 1,
  kMagnetometerUncalibrated = 2,
  kGyroscope = 100,
  kAccelerometer = 101,
  kMagnetometer = 102,
  kHeadpose = 200,
  kHeadsetIMU = 201,
  kHeadsetIMUCalibration = 202,
  kHeadsetIMUCalibrated = 203,
  kHeadsetMagnetometer = 204,
  kHeadsetCamera = 205,
  kHeadsetCameraRig = 206,
  kMouseSensor = 207,
  kWifiScan = 208,
  kKeyboardWorldAcceleration = 209,
  kMaxSensorType = 210,
};

// The enumerator's name; empty text for a value without one.
std::string_view SensorTypeName(SensorType type);

enum class SensorLocation : std::int32_t { kDefault = 0, kLeft = 1, kRight = 2, kCenter = 3 };

class SensorTypeMarkerBase {
 public:
  virtual ~SensorTypeMarkerBase() = default;
  virtual SensorType GetSensorType() const = 0;
};

template <SensorType T>
class SensorTypeMarker : public virtual SensorTypeMarkerBase {
 public:
  static constexpr SensorType kSensorType = T;
  SensorType GetSensorType() const override { return T; }
};

struct SensorSample : public virtual SensorTypeMarkerBase {
  SensorLocation location = SensorLocation::kDefault;
  std::int64_t original_timestamp_ns = 0;
};

struct FrameHeader : public SensorSample {
  std::int64_t timestamp_ns = 0;
  std::int64_t original_frame_id = 0;
  std::int64_t timestamp_us = 0;
  std::int64_t unity_frame_id = 0;
};

struct Vector3DOnlineBiasSample : public SensorSample {
  float x = 0, y = 0, z = 0;
  float bias_x = 0, bias_y = 0, bias_z = 0;
};

struct GyroscopeUncalibratedSample : Vector3DOnlineBiasSample,
                                     SensorTypeMarker<SensorType::kGyroscopeUncalibrated> {};
struct AccelerometerUncalibratedSample : Vector3DOnlineBiasSample,
                                         SensorTypeMarker<SensorType::kAccelerometerUncalibrated> {};
struct MagnetometerUncalibratedSample : Vector3DOnlineBiasSample,
                                        SensorTypeMarker<SensorType::kMagnetometerUncalibrated> {};

struct Vector3DSample : public SensorSample {
  float x = 0, y = 0, z = 0;
  std::uint8_t status = 0;
};

struct GyroscopeSample : Vector3DSample, SensorTypeMarker<SensorType::kGyroscope> {};
struct AccelerometerSample : Vector3DSample, SensorTypeMarker<SensorType::kAccelerometer> {};
struct MagnetometerSample : Vector3DSample, SensorTypeMarker<SensorType::kMagnetometer> {};

}  // namespace Ombrivance::Sensors
