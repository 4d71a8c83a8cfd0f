// The frames the headset's sensors publish.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "geometry/pose.h"
#include "sensors/sensor_types.h"

namespace Ombrivance::Sensors {

using Vector3 = std::array<float, 3>;

enum class CameraImageFormat : std::int32_t { kUnknown = -1, kGrayScale = 0, kRGB = 16 };

struct HeadposeFrame : FrameHeader, SensorTypeMarker<SensorType::kHeadpose> {
  Geometry::Pose pose = Geometry::Pose::Identity();
};

struct HeadsetImuFrame : FrameHeader, SensorTypeMarker<SensorType::kHeadsetIMU> {
  Vector3 gyroscope{};
  Vector3 accelerometer{};
  Vector3 magnetometer{};
};

struct HeadsetImuFrameCalibrated : FrameHeader, SensorTypeMarker<SensorType::kHeadsetIMUCalibrated> {
  Vector3 gyroscope{};
  Vector3 accelerometer{};
  Vector3 magnetometer{};
};

struct HeadsetImuCalibrationFrame : FrameHeader, SensorTypeMarker<SensorType::kHeadsetIMUCalibration> {
  Vector3 linear_velocity{};
  Vector3 angular_velocity{};
  Vector3 acc_bias{};
  Vector3 gyro_bias{};
};

struct HeadsetMagnetometerFrame : FrameHeader, SensorTypeMarker<SensorType::kHeadsetMagnetometer> {
  Vector3 magnetometer{};
};

struct CameraFrame : FrameHeader, SensorTypeMarker<SensorType::kHeadsetCamera> {
  cv::Mat image;  // 8-bit, one channel; rows = height, columns = width
  bool is_right_camera = false;
  CameraImageFormat format = CameraImageFormat::kUnknown;
  std::int32_t gain = 0;
  std::int32_t exposure_time = 0;
};

struct HeadsetCameraRig : FrameHeader, SensorTypeMarker<SensorType::kHeadsetCameraRig> {
  CameraFrame left;
  CameraFrame right;
};

}  // namespace Ombrivance::Sensors
