// A recording session: one recorder per enabled sensor, the screen's size, the brightness control
// and, when asked, the device log, all under one recording folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"
#include "tools/cv_recorder/recorded_sensors.h"
#include "tools/logcat_recorder/logcat_recorder.h"
#include "tools/sensor_recorder_interface.h"

namespace Ombrivance::Tools {

class CVRecorder {
 public:
  using RecordedSensors = Tools::RecordedSensors;

  CVRecorder();
  ~CVRecorder();
  CVRecorder(const CVRecorder&) = delete;
  CVRecorder& operator=(const CVRecorder&) = delete;

  bool Initialize(const YAML::Node&) { return true; }
  bool StartRecording(const YAML::Node& config);
  bool StopRecording();
  void RecordScreenDimensions(const std::string& folder);
  bool StartBrightnessControl();
  bool StartLogcatRecorder(const YAML::Node& config);

  // The session document of start_recording: the client's text over the built-in defaults, with
  // use_image_recorder applied.
  static YAML::Node BuildSessionConfig(const std::string& text);

 private:
  template <typename Recorder>
  std::unique_ptr<SensorRecorderInterface> CreateAndInitSensorRecorder(const YAML::Node& node, const char* failure);

  std::unordered_map<RecordedSensors, std::unique_ptr<SensorRecorderInterface>> writers_;
  std::unique_ptr<LogcatRecorder> logcat_;
  std::unique_ptr<BrightnessControlByCamera> brightness_;
  std::mutex mutex_;  // one start or stop at a time: the library's end may stop a recording beside its client
  bool screen_file_failed_ = false;  // "screen_dimensions.json" of this session lost its content
};

}  // namespace Ombrivance::Tools
