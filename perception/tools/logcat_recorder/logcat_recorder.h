// Captures the device log into the recording folder through the outside reader `logcat`, kept in
// a job object of its own that ends the reader and its children when the recording stops.
#pragma once

#include <string>
#include <vector>

#include "tools/sensor_recorder_interface.h"

namespace Ombrivance::Tools {

class LogcatRecorder : public SensorRecorderInterface {
 public:
  struct Config {
    std::string logcat_file_path;
    std::string logcat_params;
    bool logcat_from_recording_start = true;
  };

  // Makes the recorder's process group; throws "SetInformationJobObject() failed" when it cannot
  // be set up.
  LogcatRecorder();
  ~LogcatRecorder() override;
  LogcatRecorder(const LogcatRecorder&) = delete;
  LogcatRecorder& operator=(const LogcatRecorder&) = delete;

  bool Initialize(const YAML::Node& config) override;
  bool Start() override;
  bool Stop() override;

  // The reader's arguments, one element each: the parameters split at blanks, the file whole.
  std::vector<std::string> Arguments() const;

 private:
  Config config_;
  void* job_ = nullptr;
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::LogcatRecorder::Config> {
  static bool decode(const Node& node, Ombrivance::Tools::LogcatRecorder::Config& c);
};
}  // namespace YAML
