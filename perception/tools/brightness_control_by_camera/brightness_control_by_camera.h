// Switches the laptop monitor between a low and a high brightness by the headset camera's gain,
// looking at one left-camera frame every few seconds, and restores what it found when stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "sensors/headset_frames.h"
#include "sensors/sensor_reader.h"
#include "tools/brightness_control_by_camera/monitor_brightness_control.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"

namespace Ombrivance::Tools {

class BrightnessControlByCamera {
 public:
  struct Config {
    std::string processor_name;
    std::uint32_t gain_threshold_high_to_low = 500;
    std::uint32_t gain_threshold_low_to_high = 200;
    std::uint32_t low_brightness = 10;
    std::uint32_t high_brightness = 90;
    std::uint32_t time_interval_ns = 4000000000u;
    std::uint32_t processing_queue_size = 5;
    std::uint32_t processing_wait_time_for_flushing_queue_ms = 1000;
  };

  BrightnessControlByCamera();
  ~BrightnessControlByCamera();
  BrightnessControlByCamera(const BrightnessControlByCamera&) = delete;
  BrightnessControlByCamera& operator=(const BrightnessControlByCamera&) = delete;

  bool Initialize(const YAML::Node& config);
  bool Start();
  bool Stop();

  void OnCameraFrame(const Sensors::CameraFrame& frame);
  void ProcessCameraFrame(const Sensors::CameraFrame& frame);

  const Config& GetConfig() const { return config_; }
  bool IsRunning() const { return running_; }

 private:
  // True, and the time kept, when at least the interval lies between `time` and the last frame taken.
  bool IntervalElapsed(std::int64_t time);

  Config config_;
  std::unique_ptr<Utils::MonitorBrightnessControl> monitor_;
  Sensors::SensorSubscription subscription_;
  bool running_ = false;
  std::atomic<std::int32_t> default_brightness_{-1};
  std::int64_t last_frame_time_ = 0;
  std::unique_ptr<Utils::ThreadedQueueProcessor<Sensors::CameraFrame>> processor_;
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::BrightnessControlByCamera::Config> {
  // Every key is required; the first missing one fails the record.
  static bool decode(const Node& node, Ombrivance::Tools::BrightnessControlByCamera::Config& c);
};
}  // namespace YAML
