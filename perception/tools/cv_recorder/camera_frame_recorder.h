// Records one headset camera: frames are queued on the caller's thread and written on the
// recorder's own worker to a video encoder or a raw images file, with one metadata row each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sensors/headset_frames.h"
#include "tools/cv_recorder/binary_image_recorder.h"
#include "tools/cv_recorder/sensor_csv_recorder.h"
#include "tools/sensor_recorder_interface.h"
#include "tools/video_encoder/video_encoder_interface.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"
#include "w32/clock.h"

namespace Ombrivance::Tools {

// The camera a recorder serves; YAML "left" or "right".
enum class HeadsetCamera : std::uint8_t { kLeftCamera = 0, kRightCamera = 1, kNumCameras = 2 };
std::string_view HeadsetCameraName(HeadsetCamera camera);

class CameraFrameRecorder : public SensorRecorderInterface {
 public:
  CameraFrameRecorder() = default;
  ~CameraFrameRecorder() override;

  bool Initialize(const YAML::Node& config) override;
  bool Start() override;
  bool Stop() override;
  // Stop in two steps, so several cameras' encoders finish their files at the same time:
  // everything but the wait for the encoder, then that wait, until `deadline`.
  // Stop answers false when a file of the camera lost data.
  void BeginStop() override;
  bool FinishStop(w32::steady_clock::time_point deadline);
  // Never blocks; answers whether the recorder is started, also when the full queue dropped the frame.
  bool RecordFrame(const Sensors::CameraFrame& frame);

  HeadsetCamera Camera() const { return camera_; }

 private:
  void AppendToImageFile(const Sensors::CameraFrame& frame, bool writeMetadata);
  void EncodeToVideo(const Sensors::CameraFrame& frame);
  void WriteMetadata(const Sensors::CameraFrame& frame);

  std::unique_ptr<SensorCsvRecorder<Sensors::CameraFrame>> metadata_;
  std::unique_ptr<BinaryImageRecorder> images_;
  std::unique_ptr<IVideoEncoderInterface> encoder_;
  std::unique_ptr<Utils::ThreadedQueueProcessor<Sensors::CameraFrame>> processor_;
  HeadsetCamera camera_ = HeadsetCamera::kLeftCamera;
  std::atomic<bool> started_{false};
  bool stopping_ = false;  // between BeginStop and FinishStop
  bool complete_ = true;   // every file of the stop so far received all its data
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::HeadsetCamera> {
  static bool decode(const Node& node, Ombrivance::Tools::HeadsetCamera& rhs);
};
}  // namespace YAML
