#include "tools/cv_recorder/cv_recorder.h"

#include <fmt/format.h>

#include "config/default_config.h"
#include "logger/logger.h"
#include "sensors/headset_frames.h"
#include "tools/cv_recorder/headset_camera_rig_recorder.h"
#include "tools/cv_recorder/sensor_csv_recorder.h"
#include "utils/file_utils/file_writer.h"
#include "utils/system_utils/system_utils.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/live_objects/live_objects.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Tools {

using namespace Sensors;

namespace {

// A recording the client never stops ends with the library, as stop_recording would end it: the
// sensors' queues are passed and every file gets its last row.
void EndRecording(CVRecorder& recorder) { recorder.StopRecording(); }
using LiveRecorders = Utils::LiveObjects<CVRecorder, &EndRecording>;

}  // namespace

CVRecorder::CVRecorder() { LiveRecorders::Add(this); }

CVRecorder::~CVRecorder() {
  LiveRecorders::Remove(this);
  StopRecording();
}

YAML::Node CVRecorder::BuildSessionConfig(const std::string& text) {
  YAML::Node config = YAML::MergeNodes(Config::GetDefaultConfig("recorder_config.yaml"), YAML::Load(text));
  if (config["use_image_recorder"] && config["use_image_recorder"].as<bool>()) {
    YAML::Node rig = config["sensors"]["left_right_camera"];
    rig["left_camera"]["image_recorder_enabled"] = true;
    rig["left_camera"]["video_recorder_enabled"] = false;
    rig["right_camera"]["image_recorder_enabled"] = true;
    rig["right_camera"]["video_recorder_enabled"] = false;
    OMB_LOG_INFO("Using image-based recording (use_image_recorder=true)");
  }
  return config;
}

template <typename Recorder>
std::unique_ptr<SensorRecorderInterface> CVRecorder::CreateAndInitSensorRecorder(const YAML::Node& node,
                                                                                const char* failure) {
  auto recorder = std::make_unique<Recorder>();
  if (!recorder->Initialize(node)) {
    OMB_LOG_CRITICAL("{}", failure);
    return nullptr;
  }
  return recorder;
}

bool CVRecorder::StartRecording(const YAML::Node& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  StartBrightnessControl();
  const std::string output = config["output_path"].as<std::string>();
  screen_file_failed_ = false;
  RecordScreenDimensions(output);
  writers_.clear();
  constexpr const char* kCsvFailure = "Failed to initialize sensor csv recorder";
  const YAML::Node enabled = config["enabled_sensors"];
  if (enabled) {
    for (const YAML::Node& entry : enabled) {
      const auto sensor = entry.as<RecordedSensors>();
      const std::string text = entry.as<std::string>();
      if (sensor == RecordedSensors::kUnknown) {
        OMB_LOG_ERROR("Unknown sensor type ({})", text);
        continue;
      }
      YAML::Node node = config["sensors"][text];
      if (!node) {
        OMB_LOG_CRITICAL("Sensor {} not found in config", text);
        return false;
      }
      node["base_path"] = YAML::Text(output);
      OMB_LOG_INFO("Recording sensor {}", RecordedSensorName(sensor));
      std::unique_ptr<SensorRecorderInterface> recorder;
      switch (sensor) {
        case RecordedSensors::kLeftRightCamera:
          if (config["quorvane_encryption_key"]) node["quorvane_encryption_key"] = config["quorvane_encryption_key"];
          recorder = CreateAndInitSensorRecorder<HeadsetCameraRigRecorder>(node, "Failed to initialize camera rig recorder");
          break;
        case RecordedSensors::kHeadpose:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<HeadposeFrame>>(node, kCsvFailure);
          break;
        case RecordedSensors::kHeadsetIMU:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<HeadsetImuFrame>>(node, kCsvFailure);
          break;
        case RecordedSensors::kHeadsetIMUCalibration:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<HeadsetImuCalibrationFrame>>(node, kCsvFailure);
          break;
        case RecordedSensors::kHeadsetMag:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<HeadsetMagnetometerFrame>>(node, kCsvFailure);
          break;
        case RecordedSensors::kKeyboardUncalibratedAcc:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<AccelerometerUncalibratedSample>>(node, kCsvFailure);
          break;
        case RecordedSensors::kKeyboardUncalibratedMag:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<MagnetometerUncalibratedSample>>(node, kCsvFailure);
          break;
        case RecordedSensors::kKeyboardUncalibratedGyro:
          recorder = CreateAndInitSensorRecorder<SensorCsvRecorder<GyroscopeUncalibratedSample>>(node, kCsvFailure);
          break;
        default:
          OMB_LOG_WARN("Sensor {} wasn't registered to get recorded", RecordedSensorName(sensor));
          continue;
      }
      writers_[sensor] = std::move(recorder);
    }
  }
  for (auto& [sensor, recorder] : writers_) {
    if (!recorder || !recorder->Start()) {
      OMB_LOG_ERROR("Failed to start writer for sensor {}", RecordedSensorName(sensor));
      return false;
    }
    OMB_LOG_INFO("Started writer for sensor {}", RecordedSensorName(sensor));
  }
  return true;
}

bool CVRecorder::StopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Video encoders are let finish their files first, all at once; what waits for none of them
  // (the CSV files, the device log, the brightness control) stops meanwhile, and the encoders'
  // writer, walked last, waits out their one deadline.
  for (auto& [sensor, recorder] : writers_)
    if (recorder) recorder->BeginStop();
  if (logcat_) {
    logcat_->Stop();
    logcat_.reset();
  }
  if (brightness_) {
    brightness_->Stop();
    brightness_.reset();
  }
  // A writer whose file lost data fails the stop; the others still stop. The file's own error line
  // has said what was lost, so the line of the sensor is a warning.
  bool complete = !screen_file_failed_;
  screen_file_failed_ = false;
  auto stop = [&complete](RecordedSensors sensor, SensorRecorderInterface* recorder) {
    if (recorder && !recorder->Stop()) {
      complete = false;
      OMB_LOG_WARN("Failed to stop writer for sensor {}", RecordedSensorName(sensor));
    } else {
      OMB_LOG_INFO("Stopped writer for sensor {}", RecordedSensorName(sensor));
    }
  };
  for (auto& [sensor, recorder] : writers_)
    if (sensor != RecordedSensors::kLeftRightCamera) stop(sensor, recorder.get());
  if (const auto rig = writers_.find(RecordedSensors::kLeftRightCamera); rig != writers_.end())
    stop(rig->first, rig->second.get());
  writers_.clear();
  OMB_LOG_INFO("Cleared all writers");
  return complete;
}

void CVRecorder::RecordScreenDimensions(const std::string& folder) {
  const auto size = Utils::GetScreenDimensions();
  if (size) OMB_LOG_INFO("Screen dimensions: {}x{}", size->width, size->height);
  const std::string path = folder + "/screen_dimensions.json";
  const double width = size ? size->width : 0.0;
  const double height = size ? size->height : 0.0;
  // Six significant digits of the float, as the stored files have them.
  const std::string text = fmt::format("{{\r\n    \"width_m\": {:.6g},\r\n    \"height_m\": {:.6g}\r\n}}\r\n", width, height);
  const Utils::WriteOutcome written = Utils::WriteFileAtomically(path, text);
  if (!written.opened) {
    OMB_LOG_ERROR("Failed to open file {}", path);
  } else if (!written) {
    // The file of the session that lost its data: the session's stop reports it.
    screen_file_failed_ = true;
    OMB_LOG_ERROR("Failed to write file {}: {}", path, Utils::FileErrorText(written.error));
  }
}

bool CVRecorder::StartBrightnessControl() {
  YAML::Node doc = Config::GetDefaultConfig("brightness_control_config.yaml");
  YAML::Node node = doc["brightness_control_by_camera"];
  if (!node || !(node["enabled"] && node["enabled"].as<bool>())) return false;
  node["processor_name"] = YAML::Text("BrightnessControlByCameraFormCvRecorder");
  brightness_ = std::make_unique<BrightnessControlByCamera>();
  return brightness_->Initialize(node) && brightness_->Start();
}

bool CVRecorder::StartLogcatRecorder(const YAML::Node& config) {
  logcat_.reset();
  logcat_ = std::make_unique<LogcatRecorder>();
  YAML::Node node = config["logcat_recorder"];
  node["logcat_file_path"] =
      YAML::Text(config["output_path"].as<std::string>() + "/" + node["logcat_file_path"].as<std::string>());
  return logcat_->Initialize(node) && logcat_->Start();
}

}  // namespace Ombrivance::Tools
