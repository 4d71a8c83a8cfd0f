#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"

#include "logger/logger.h"
#include "sensors/sensor_hub.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {
bool convert<Ombrivance::Tools::BrightnessControlByCamera::Config>::decode(
    const Node& node, Ombrivance::Tools::BrightnessControlByCamera::Config& c) {
  if (!node.IsMap()) return false;
  return DecodeValue(c.processor_name, node, "processor_name") &&
         DecodeValue(c.gain_threshold_high_to_low, node, "gain_threshold_high_to_low") &&
         DecodeValue(c.gain_threshold_low_to_high, node, "gain_threshold_low_to_high") &&
         DecodeValue(c.low_brightness, node, "low_brightness") &&
         DecodeValue(c.time_interval_ns, node, "time_interval_ns") &&
         DecodeValue(c.high_brightness, node, "high_brightness") &&
         DecodeValue(c.processing_queue_size, node, "processing_queue_size") &&
         DecodeValue(c.processing_wait_time_for_flushing_queue_ms, node, "processing_wait_time_for_flushing_queue_ms");
}
}  // namespace YAML

namespace Ombrivance::Tools {

using Sensors::CameraFrame;

BrightnessControlByCamera::BrightnessControlByCamera()
    : monitor_(std::make_unique<Utils::MonitorBrightnessControl>()) {
  config_.processor_name.clear();
}

BrightnessControlByCamera::~BrightnessControlByCamera() {
  Stop();
  processor_.reset();
  monitor_.reset();
}

bool BrightnessControlByCamera::Initialize(const YAML::Node& config) {
  try {
    config_ = config.as<Config>();
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("Failed to initialize BrightnessControlByCamera: {}", e.what());
    return false;
  }
  monitor_->Initialize(config);
  monitor_->Start();
  return true;
}

bool BrightnessControlByCamera::Start() {
  // A second start must not leave the earlier subscription behind.
  subscription_.reset();
  last_frame_time_ = 0;
  running_ = false;
  default_brightness_ = -1;
  processor_ = std::make_unique<Utils::ThreadedQueueProcessor<CameraFrame>>(
      config_.processing_queue_size, config_.processor_name, config_.processing_wait_time_for_flushing_queue_ms);
  processor_->RegisterCallback([this](const CameraFrame& frame) { ProcessCameraFrame(frame); });
  if (!processor_->Start()) return false;
  subscription_ = Sensors::SensorHub::GetInstance().RegisterCallbackToSensor<CameraFrame>(
      [this](const CameraFrame& frame) { OnCameraFrame(frame); });
  running_ = true;
  return true;
}

bool BrightnessControlByCamera::Stop() {
  if (!running_) return true;
  subscription_.reset();
  // The worker is joined before the restore, so the child's pipes are never shared.
  if (processor_) processor_->Stop();
  processor_.reset();
  const std::int32_t remembered = default_brightness_.load();
  if (remembered > 0) {
    OMB_LOG_INFO("Resetting brightness to default: {}", remembered);
    monitor_->SetBrightness(static_cast<unsigned>(remembered));
  }
  monitor_->Stop();
  running_ = false;
  OMB_LOG_INFO("BrightnessControlByCamera stopped");
  return true;
}

bool BrightnessControlByCamera::IntervalElapsed(std::int64_t time) {
  const std::uint64_t diff = static_cast<std::uint64_t>(time) - static_cast<std::uint64_t>(last_frame_time_);
  if (diff < config_.time_interval_ns) return false;
  last_frame_time_ = time;
  return true;
}

void BrightnessControlByCamera::OnCameraFrame(const CameraFrame& frame) {
  if (frame.is_right_camera) return;
  if (!IntervalElapsed(frame.original_timestamp_ns)) return;
  if (processor_) processor_->Enqueue(frame);
}

void BrightnessControlByCamera::ProcessCameraFrame(const CameraFrame& frame) {
  const auto gain = static_cast<std::uint32_t>(frame.gain);
  const std::optional<int> current = monitor_->GetBrightness();
  if (!current) return;
  if (default_brightness_.load() < 0) {
    default_brightness_ = *current;
    OMB_LOG_INFO("Default brightness: {}", *current);
  }
  OMB_LOG_INFO("Current screen brightness: {}", *current);
  const auto level = static_cast<std::uint32_t>(*current);
  if (gain > config_.gain_threshold_high_to_low && level != config_.low_brightness) {
    OMB_LOG_INFO("Set low brightness, Original FrameID: {}, Gain: {}, Threshold: {}, Setting brightness to {}",
                 frame.original_frame_id, gain, config_.gain_threshold_high_to_low, config_.low_brightness);
    monitor_->SetBrightness(config_.low_brightness);
  }
  if (gain <= config_.gain_threshold_low_to_high && level != config_.high_brightness) {
    OMB_LOG_INFO("Set high brightness, Original FrameID: {}, Gain: {}, Threshold: {}, Setting brightness to {}",
                 frame.original_frame_id, gain, config_.gain_threshold_low_to_high, config_.high_brightness);
    monitor_->SetBrightness(config_.high_brightness);
  }
}

}  // namespace Ombrivance::Tools
