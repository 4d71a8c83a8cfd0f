// Records both headset cameras: complete rig frames and single frames paired by time go to one
// camera recorder each. Every recording gets a fresh session key, which encrypts both videos and is
// saved RSA-encrypted as "recording-key.enc".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/cv_pipeline/impl/frame_synchronizer.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_reader.h"
#include "sensors/sensor_sync_config.h"
#include "tools/cv_recorder/camera_frame_recorder.h"
#include "tools/sensor_recorder_interface.h"
#include "w32/clock.h"

namespace Ombrivance::Tools {

// Encrypts the session key's text with the PEM public key at `key_path` and writes the hex
// ciphertext to `folder`/recording-key.enc.
bool EncryptSessionKeyAndSave(const std::string& session_key, const std::string& key_path, const std::string& folder);

class HeadsetCameraRigRecorder : public SensorRecorderInterface {
 public:
  HeadsetCameraRigRecorder() = default;
  ~HeadsetCameraRigRecorder() override;

  bool Initialize(const YAML::Node& config) override;
  bool Start() override;
  // Both cameras' encoders finish their files at the same time, under one deadline.
  bool Stop() override;
  void BeginStop() override;

  void OnHeadsetCameraRig(const Sensors::HeadsetCameraRig& rig);
  void OnCameraFrame(const Sensors::CameraFrame& frame);

 private:
  std::unique_ptr<CameraFrameRecorder> left_;
  std::unique_ptr<CameraFrameRecorder> right_;
  Sensors::SensorSubscription rigSubscription_;
  Sensors::SensorSubscription frameSubscription_;
  Sensors::SensorSyncConfig syncConfig_;
  std::unique_ptr<ProcessingPipeline::CameraFrameBuffer> rightBuffer_;
  std::unique_ptr<ProcessingPipeline::CameraFrameBuffer> leftBuffer_;
  std::atomic<bool> started_{false};
  std::optional<w32::steady_clock::time_point> deadline_;  // of the encoders, from BeginStop
};

}  // namespace Ombrivance::Tools
