// Writes the frames of one sensor stream and location as rows of a CSV file.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "geometry/pose.h"
#include "logger/logger.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"
#include "sensors/sensor_types_yaml.h"
#include "tools/cv_recorder/csv_async_writer.h"
#include "tools/sensor_recorder_interface.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Tools {

// Columns of a frame type, in file order. The client's four header values close each row in the
// order the client passes them.
template <typename T>
struct CsvColumns;

template <>
struct CsvColumns<Sensors::HeadposeFrame> {
  static constexpr std::size_t kCount = 11;
  static void Write(CSVAsyncWriter& w, const Sensors::HeadposeFrame& f) {
    const Geometry::Pose unity = Geometry::ConvertPoseUnityCv(f.pose);
    const auto t = unity.GetTranslation();
    const auto q = unity.GetQuaternion();
    w.WriteRow(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w(), Counter(f.original_timestamp_ns),
               Counter(f.timestamp_us), Counter(f.original_frame_id), Counter(f.unity_frame_id));
  }
  static std::uint64_t Counter(std::int64_t v) { return static_cast<std::uint64_t>(v); }
};

#define OMB_CSV_HEADER_VALUES(f)                                                                      \
  static_cast<std::uint64_t>((f).original_timestamp_ns), static_cast<std::uint64_t>((f).timestamp_us), \
      static_cast<std::uint64_t>((f).original_frame_id), static_cast<std::uint64_t>((f).unity_frame_id)

template <>
struct CsvColumns<Sensors::HeadsetImuFrame> {
  static constexpr std::size_t kCount = 13;
  static void Write(CSVAsyncWriter& w, const Sensors::HeadsetImuFrame& f) {
    w.WriteRow(f.gyroscope[0], f.gyroscope[1], f.gyroscope[2], f.accelerometer[0], f.accelerometer[1],
               f.accelerometer[2], f.magnetometer[0], f.magnetometer[1], f.magnetometer[2], OMB_CSV_HEADER_VALUES(f));
  }
};

template <>
struct CsvColumns<Sensors::HeadsetImuCalibrationFrame> {
  static constexpr std::size_t kCount = 16;
  static void Write(CSVAsyncWriter& w, const Sensors::HeadsetImuCalibrationFrame& f) {
    w.WriteRow(f.linear_velocity[0], f.linear_velocity[1], f.linear_velocity[2], f.angular_velocity[0],
               f.angular_velocity[1], f.angular_velocity[2], f.acc_bias[0], f.acc_bias[1], f.acc_bias[2],
               f.gyro_bias[0], f.gyro_bias[1], f.gyro_bias[2], OMB_CSV_HEADER_VALUES(f));
  }
};

template <>
struct CsvColumns<Sensors::HeadsetMagnetometerFrame> {
  static constexpr std::size_t kCount = 7;
  static void Write(CSVAsyncWriter& w, const Sensors::HeadsetMagnetometerFrame& f) {
    w.WriteRow(f.magnetometer[0], f.magnetometer[1], f.magnetometer[2], OMB_CSV_HEADER_VALUES(f));
  }
};

// The camera's metadata: the nanosecond column is the header's timestamp, not the original one.
std::string_view CameraImageFormatName(Sensors::CameraImageFormat format);
template <>
struct CsvColumns<Sensors::CameraFrame> {
  static constexpr std::size_t kCount = 9;
  static void Write(CSVAsyncWriter& w, const Sensors::CameraFrame& f) {
    w.WriteRow(f.image.cols, f.image.rows, CameraImageFormatName(f.format), static_cast<std::uint32_t>(f.gain),
               static_cast<std::uint32_t>(f.exposure_time), static_cast<std::uint64_t>(f.timestamp_ns),
               static_cast<std::uint64_t>(f.timestamp_us), static_cast<std::uint64_t>(f.original_frame_id),
               static_cast<std::uint64_t>(f.unity_frame_id));
  }
};

#undef OMB_CSV_HEADER_VALUES

// The three uncalibrated samples: the zeros stand where the client frames have their last three
// header values.
struct UncalibratedCsvColumns {
  static constexpr std::size_t kCount = 10;
  static void Write(CSVAsyncWriter& w, const Sensors::Vector3DOnlineBiasSample& s) {
    w.WriteRow(s.x, s.y, s.z, s.bias_x, s.bias_y, s.bias_z, static_cast<std::uint64_t>(s.original_timestamp_ns), 0, 0, 0);
  }
};
template <>
struct CsvColumns<Sensors::GyroscopeUncalibratedSample> : UncalibratedCsvColumns {};
template <>
struct CsvColumns<Sensors::AccelerometerUncalibratedSample> : UncalibratedCsvColumns {};
template <>
struct CsvColumns<Sensors::MagnetometerUncalibratedSample> : UncalibratedCsvColumns {};

// The CSV configuration of one recorder: the file and its header names.
struct CsvFileConfig {
  std::string path;
  std::vector<std::string> header;
  Sensors::SensorLocation location = Sensors::SensorLocation::kDefault;
};

// Reads "csv_path", "header", "base_path" and "sensor_location"; false (with its log line) when the
// record cannot be used. A header of another length than `columns` is refused.
bool ReadCsvFileConfig(const YAML::Node& config, std::size_t columns, CsvFileConfig& out);

template <typename T>
class SensorCsvRecorder : public SensorRecorderInterface {
 public:
  SensorCsvRecorder() = default;
  ~SensorCsvRecorder() override { Stop(); }

  bool Initialize(const YAML::Node& config) override {
    CsvFileConfig file;
    file.location = sensor_location_;
    if (!ReadCsvFileConfig(config, CsvColumns<T>::kCount, file)) return false;
    try {
      writer_ = std::make_shared<CSVAsyncWriter>(file.path, file.header);
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Failed to create csv writer for {}: {}", file.path, e.what());
      return false;
    }
    sensor_location_ = file.location;
    return true;
  }

  bool Start() override {
    subscription_ = Sensors::SensorHub::GetInstance().RegisterCallbackToSensor<T>(
        [this](const T& frame) { OnFrame(frame); });
    return true;
  }

  // False when the file lost rows (its writer has logged why).
  bool Stop() override {
    // Returns after deliveries on other threads have finished.
    subscription_.reset();
    bool complete = true;
    if (writer_) {
      complete = writer_->Close();
      writer_.reset();
    }
    return complete;
  }

  void OnFrame(const T& frame) {
    if (frame.location != sensor_location_) return;
    std::shared_ptr<CSVAsyncWriter> writer = writer_;
    if (!writer) return;
    try {
      CsvColumns<T>::Write(*writer, frame);
    } catch (const std::exception& e) {
      // Runs inside the client's update call: nothing may escape.
      OMB_LOG_ERROR("Failed to write csv row: {}", e.what());
    }
  }

  Sensors::SensorLocation GetSensorLocation() const { return sensor_location_; }
  // The file's writer, for owners that write rows themselves; empty before Initialize and after Stop.
  std::shared_ptr<CSVAsyncWriter> GetWriter() const { return writer_; }

 private:
  std::shared_ptr<CSVAsyncWriter> writer_;
  Sensors::SensorSubscription subscription_;
  Sensors::SensorLocation sensor_location_ = Sensors::SensorLocation::kDefault;
};

}  // namespace Ombrivance::Tools
