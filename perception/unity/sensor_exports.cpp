#include <cstring>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "config/defs.h"
#include "geometry/pose.h"
#include "logger/logger.h"
#include "quorvane/perception.h"
#include "sensors/calibrated_sensor_provider.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"
#include "sensors/unity_sensor_provider.h"
#include "unity/guarded.h"

using namespace Ombrivance;
using namespace Ombrivance::Sensors;

namespace {

bool Enabled(SensorType type) { return UnitySensorProvider::GetInstance()->IsSensorEnabled(type); }

// Reads a field the client passes with one load of the field's own size. The client has mostly
// just written it, one field at a time: a load the compiler widened over two fields cannot take
// them from the store queue and waits until every instruction before it has retired, so this
// frame's filter step could not begin while the previous read-out was still under way.
template <typename T>
T Field(const T& value) {
  return *static_cast<const volatile T*>(&value);
}

void FillHeader(FrameHeader& frame, const UnityFrameHeader& h, SensorLocation location) {
  frame.location = location;
  const std::int64_t stamp = Field(h.original_timestamp_ns);
  frame.original_timestamp_ns = stamp;
  frame.timestamp_ns = stamp;
  frame.original_frame_id = Field(h.original_frame_id);
  frame.timestamp_us = Field(h.timestamp_us);
  frame.unity_frame_id = Field(h.unity_frame_id);
}

Vector3 Copy3(const float* v) { return {Field(v[0]), Field(v[1]), Field(v[2])}; }

template <typename Frame>
void Publish(const Frame& frame) {
  SensorHub::GetInstance().Publish(frame);
}

bool EmptyCamera(const UnityCameraInfo* info, const uint8_t* pixels) {
  if (pixels == nullptr || info == nullptr || info->width <= 0 || info->height <= 0) {
    OMB_LOG_WARN("Received empty camera frame!");
    return true;
  }
  return false;
}

}  // namespace

QV_PERCEPTION_API const char* get_version(void) {
#ifndef QV_BUILD_TAG
#define QV_BUILD_TAG "0.0.0-0-gunknown"
#endif
  static const char kVersion[] = QV_BUILD_TAG;
  return kVersion;
}

QV_PERCEPTION_API int32_t initialize_sensor_hub(void) {
  return Guarded("initialize_sensor_hub", 1, [] {
    // Once per process: a second call would subscribe the calibrated provider again.
    static std::mutex onceMutex;
    static bool done = false;
    std::lock_guard<std::mutex> once(onceMutex);
    if (done) return 0;
    auto& hub = SensorHub::GetInstance();
    OMB_LOG_INFO("===> Registering Unity sensor provider to the sensor hub!");
    hub.RegisterSensorDataProvider(UnitySensorProvider::GetInstance(), false);
    auto calibrated = CalibratedSensorProvider::GetInstance();
    calibrated->Initialize(YAML::Node(YAML::NodeType::Undefined));
    OMB_LOG_INFO("===> Registering Calibrated sensor provider to the sensor hub!");
    hub.RegisterSensorDataProvider(SensorType::kHeadsetIMUCalibrated, calibrated, false);
    done = true;
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_headpose(const UnityFrameHeader* header, const float position[3],
                                          const float rotation[4]) {
  return Guarded("update_headpose", 1, [&] {
    if (!Enabled(SensorType::kHeadpose)) return 0;
    if (header == nullptr || position == nullptr || rotation == nullptr) return 1;
    HeadposeFrame frame;
    const Geometry::Pose unity(Eigen::Vector3f(position[0], position[1], position[2]),
                               Eigen::Quaternionf(rotation[3], rotation[0], rotation[1], rotation[2]));
    frame.pose = Geometry::ConvertPoseUnityCv(unity);
    FillHeader(frame, *header, SensorLocation::kDefault);
    Publish(frame);
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_headset_magnetometer(const UnityFrameHeader* header, const float magnetometer[3]) {
  return Guarded("update_headset_magnetometer", 1, [&] {
    if (!Enabled(SensorType::kHeadsetMagnetometer)) return 0;
    if (header == nullptr || magnetometer == nullptr) return 1;
    HeadsetMagnetometerFrame frame;
    frame.magnetometer = Copy3(magnetometer);
    FillHeader(frame, *header, SensorLocation::kDefault);
    Publish(frame);
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_headset_imu(const UnityFrameHeader* header, const float gyroscope[3],
                                             const float accelerometer[3]) {
  return Guarded("update_headset_imu", 1, [&] {
    if (!Enabled(SensorType::kHeadsetIMU)) return 0;
    if (header == nullptr || gyroscope == nullptr || accelerometer == nullptr) return 1;
    HeadsetImuFrame frame;
    frame.gyroscope = Copy3(gyroscope);
    frame.accelerometer = Copy3(accelerometer);
    frame.magnetometer = {0.0f, 0.0f, 0.0f};  // the magnetometer arrives on its own
    FillHeader(frame, *header, SensorLocation::kDefault);
    Publish(frame);
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_headset_imu_calibration(const UnityFrameHeader* header,
                                                         const float linear_velocity[3],
                                                         const float angular_velocity[3], const float acc_bias[3],
                                                         const float gyro_bias[3]) {
  return Guarded("update_headset_imu_calibration", 1, [&] {
    if (!Enabled(SensorType::kHeadsetIMUCalibration)) return 0;
    if (header == nullptr || linear_velocity == nullptr || angular_velocity == nullptr || acc_bias == nullptr ||
        gyro_bias == nullptr) {
      return 1;
    }
    HeadsetImuCalibrationFrame frame;
    frame.linear_velocity = Copy3(linear_velocity);
    frame.angular_velocity = Copy3(angular_velocity);
    frame.acc_bias = Copy3(acc_bias);
    frame.gyro_bias = Copy3(gyro_bias);
    FillHeader(frame, *header, SensorLocation::kDefault);
    Publish(frame);
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_camera_frame(const UnityFrameHeader* header, const UnityCameraInfo* info,
                                              const uint8_t* pixels) {
  return Guarded("update_camera_frame", 1, [&] {
    if (!Enabled(SensorType::kHeadsetCamera)) return 0;
    if (EmptyCamera(info, pixels)) return 1;
    if (header == nullptr) return 1;
    CameraFrame frame;
    switch (static_cast<Defs::CameraConfig>(info->camera)) {
      case Defs::CameraConfig::kLeftCamera: frame.is_right_camera = false; break;
      case Defs::CameraConfig::kRightCamera: frame.is_right_camera = true; break;
      case Defs::CameraConfig::kRGBCamera: return 0;
      default:
        OMB_LOG_WARN("Invalid Camera index! {}", Defs::CameraConfigName(info->camera));
        return 1;
    }
    FillHeader(frame, *header, static_cast<SensorLocation>(info->camera));
    frame.gain = info->gain;
    frame.exposure_time = info->exposure_time;
    const cv::Mat source(info->height, info->width, CV_8UC1, const_cast<uint8_t*>(pixels));
    cv::flip(source, frame.image, 0);  // the client's rows come bottom-up
    Publish(frame);
    return 0;
  });
}

QV_PERCEPTION_API int32_t update_camera_frames(const UnityFrameHeader* header, const UnityCameraInfo* info,
                                               const uint8_t* pixels) {
  return Guarded("update_camera_frames", 1, [&] {
    if (!Enabled(SensorType::kHeadsetCamera)) return 0;
    if (EmptyCamera(info, pixels)) return 1;
    if (header == nullptr) return 1;
    const std::size_t imageBytes = static_cast<std::size_t>(info->width) * static_cast<std::size_t>(info->height);
    auto makeFrame = [&](const uint8_t* start, bool right) {
      CameraFrame frame;
      FillHeader(frame, *header, right ? SensorLocation::kRight : SensorLocation::kLeft);
      frame.is_right_camera = right;
      frame.format = CameraImageFormat::kGrayScale;
      frame.gain = info->gain;
      frame.exposure_time = info->exposure_time;
      frame.image = cv::Mat(info->height, info->width, CV_8UC1, const_cast<uint8_t*>(start)).clone();
      return frame;
    };
    const CameraFrame left = makeFrame(pixels, false);
    Publish(left);
    const CameraFrame right = makeFrame(pixels + imageBytes, true);
    Publish(right);
    HeadsetCameraRig rig;
    FillHeader(rig, *header, SensorLocation::kDefault);
    rig.left = left;
    rig.right = right;
    Publish(rig);
    return 0;
  });
}

QV_PERCEPTION_API int32_t initialize_sensor_reader(void) { return 0; }

namespace {

// The client is given no handle to end these with: they last as long as the hub, for the process.
void KeepForGood(SensorSubscription subscription) {
  static auto* const mutex = new std::mutex;
  static auto* const kept = new std::vector<SensorSubscription>;
  std::lock_guard<std::mutex> lock(*mutex);
  kept->push_back(std::move(subscription));
}

template <typename T>
void SubscribeUncalibrated(SensorSampleCallback callback) {
  KeepForGood(SensorHub::GetInstance().RegisterCallbackToSensor<T>([callback](const T& sample) {
    UncalibratedSampleRecord record{};
    record.timestamp = sample.original_timestamp_ns;
    record.x = sample.x;
    record.y = sample.y;
    record.z = sample.z;
    record.bias_x = sample.bias_x;
    record.bias_y = sample.bias_y;
    record.bias_z = sample.bias_z;
    callback(static_cast<int32_t>(sample.GetSensorType()), &record);
  }));
}

template <typename T>
void SubscribeCalibrated(SensorSampleCallback callback) {
  KeepForGood(SensorHub::GetInstance().RegisterCallbackToSensor<T>([callback](const T& sample) {
    CalibratedSampleRecord record{};
    record.timestamp = sample.original_timestamp_ns;
    record.x = sample.x;
    record.y = sample.y;
    record.z = sample.z;
    record.status = sample.status;
    callback(static_cast<int32_t>(sample.GetSensorType()), &record);
  }));
}

}  // namespace

QV_PERCEPTION_API int32_t register_uncalibrated_callback(int32_t sensor_type, SensorSampleCallback callback) {
  return Guarded("register_uncalibrated_callback", 0, [&] {
    if (callback == nullptr) return 0;  // a null callback would fault on the first sample
    switch (sensor_type) {
      case 0:
        OMB_LOG_INFO("===========> Sensor Reader registerting uncalibrated gyro readings");
        SubscribeUncalibrated<GyroscopeUncalibratedSample>(callback);
        break;
      case 1:
        OMB_LOG_INFO("===========> Sensor Reader registerting uncalibrated acc readings");
        SubscribeUncalibrated<AccelerometerUncalibratedSample>(callback);
        break;
      case 2:
        OMB_LOG_INFO("===========> Sensor Reader registerting uncalibrated mag readings");
        SubscribeUncalibrated<MagnetometerUncalibratedSample>(callback);
        break;
      default: break;
    }
    return 0;
  });
}

QV_PERCEPTION_API int32_t register_calibrated_callback(int32_t sensor_type, SensorSampleCallback callback) {
  return Guarded("register_calibrated_callback", 0, [&] {
    if (callback == nullptr) return 0;
    switch (sensor_type) {
      case 100:
        OMB_LOG_INFO("===========> Sensor Reader registerting calibrated gyro readings");
        SubscribeCalibrated<GyroscopeSample>(callback);
        break;
      case 101:
        OMB_LOG_INFO("===========> Sensor Reader registerting calibrated acc readings");
        SubscribeCalibrated<AccelerometerSample>(callback);
        break;
      case 102:
        OMB_LOG_INFO("===========> Sensor Reader registerting calibrated mag readings");
        SubscribeCalibrated<MagnetometerSample>(callback);
        break;
      default: break;
    }
    return 0;
  });
}
