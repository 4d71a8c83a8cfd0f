#include "tools/cv_recorder/headset_camera_rig_recorder.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "pipeline/cv_pipeline/impl/serialization.h"
#include "sensors/sensor_hub.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/file_utils/file_writer.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"

namespace Ombrivance::Tools {

using Sensors::CameraFrame;
using Sensors::HeadsetCameraRig;
using Sensors::SensorHub;

bool EncryptSessionKeyAndSave(const std::string& session_key, const std::string& key_path, const std::string& folder) {
  std::ifstream in(Utils::FsPathOf(key_path));
  if (!in.is_open()) {
    OMB_LOG_CRITICAL("Failed to open public key file: {}", key_path);
    return false;
  }
  OMB_LOG_INFO("Using quorvane encryption key for camera rig recorder");
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  const std::string pem = text.str();
  if (pem.empty()) {
    OMB_LOG_CRITICAL("Public key is empty");
    return false;
  }
  const auto cipher = Utils::EncryptString(session_key, pem);
  if (!cipher) {
    OMB_LOG_CRITICAL("Failed to encrypt session key");
    return false;
  }
  const Utils::WriteOutcome written = Utils::WriteFileAtomically(folder + "/recording-key.enc", *cipher);
  if (!written.opened) {
    OMB_LOG_CRITICAL("Failed to open output file for writing encrypted key");
    return false;
  }
  if (!written) {
    OMB_LOG_CRITICAL("Failed to write encrypted key to file");
    return false;
  }
  return true;
}

HeadsetCameraRigRecorder::~HeadsetCameraRigRecorder() {
  Stop();
  rightBuffer_.reset();
  leftBuffer_.reset();
  right_.reset();
  left_.reset();
}

bool HeadsetCameraRigRecorder::Initialize(const YAML::Node& config) {
  left_ = std::make_unique<CameraFrameRecorder>();
  right_ = std::make_unique<CameraFrameRecorder>();
  OMB_LOG_INFO("Initializing camera rig recorder");
  YAML::Node leftNode, rightNode, base;
  try {
    leftNode = config["left_camera"];
    rightNode = config["right_camera"];
    base = config["base_path"];
    leftNode["base_path"] = base;
    rightNode["base_path"] = base;
  } catch (const YAML::BadDereference&) {
    OMB_LOG_CRITICAL("Failed to get left/right camera config");
    return false;
  }
  if (!config["quorvane_encryption_key"]) {
    OMB_LOG_CRITICAL("Quorvane encryption key is not set");
    return false;
  }
  const std::string keyPath = config["quorvane_encryption_key"].as<std::string>();
  if (!std::filesystem::exists(Utils::FsPathOf(keyPath))) {
    OMB_LOG_CRITICAL("Quorvane public key file does not exist: {}", keyPath);
    return false;
  }
  const auto sessionKey = Utils::GenerateRandomKey();
  if (!sessionKey) {
    OMB_LOG_CRITICAL("Failed to generate random AES key");
    return false;
  }
  leftNode["encryption_key"] = YAML::Text(*sessionKey);
  rightNode["encryption_key"] = leftNode["encryption_key"];
  if (!EncryptSessionKeyAndSave(*sessionKey, keyPath, base.as<std::string>())) {
    OMB_LOG_CRITICAL("Failed to encrypt and save session key");
    return false;
  }
  if (!left_->Initialize(leftNode)) {
    OMB_LOG_CRITICAL("Failed to initialize left camera config");
    return false;
  }
  if (!right_->Initialize(rightNode)) {
    OMB_LOG_CRITICAL("Failed to initialize right camera config");
    return false;
  }
  syncConfig_ = config["camera_sync"].as<Sensors::SensorSyncConfig>();
  const auto capacity = static_cast<std::size_t>(std::max<std::int32_t>(0, syncConfig_.max_queue_size));
  rightBuffer_ = std::make_unique<ProcessingPipeline::CameraFrameBuffer>(capacity);
  leftBuffer_ = std::make_unique<ProcessingPipeline::CameraFrameBuffer>(capacity);
  return true;
}

bool HeadsetCameraRigRecorder::Start() {
  if (started_.load()) {
    OMB_LOG_CRITICAL("Camera rig recorder already started");
    return false;
  }
  OMB_LOG_INFO("Starting camera rig recorder");
  if (!left_ || !left_->Start()) {
    OMB_LOG_CRITICAL("Failed to start camera rig recorder (left camera)");
    return false;
  }
  if (!right_ || !right_->Start()) {
    OMB_LOG_CRITICAL("Failed to start camera rig recorder (right camera)");
    return false;
  }
  started_ = true;
  rigSubscription_ = SensorHub::GetInstance().RegisterCallbackToSensor<HeadsetCameraRig>(
      [this](const HeadsetCameraRig& rig) { OnHeadsetCameraRig(rig); });
  frameSubscription_ = SensorHub::GetInstance().RegisterCallbackToSensor<CameraFrame>(
      [this](const CameraFrame& frame) { OnCameraFrame(frame); });
  return true;
}

bool HeadsetCameraRigRecorder::Stop() {
  BeginStop();
  if (!deadline_) return true;
  const auto deadline = *deadline_;
  deadline_.reset();
  // A camera whose files lost data fails the rig's stop.
  bool complete = true;
  if (right_ && !right_->FinishStop(deadline)) {
    complete = false;
    OMB_LOG_WARN("Couldn't stop right camera recorder");
  }
  if (left_ && !left_->FinishStop(deadline)) {
    complete = false;
    OMB_LOG_WARN("Couldn't stop left camera recorder");
  }
  return complete;
}

void HeadsetCameraRigRecorder::BeginStop() {
  if (!started_.exchange(false)) return;
  OMB_LOG_INFO("Stopping camera rig recorder");
  // Each reset returns once deliveries on other threads have finished, so no frame reaches the
  // camera recorders after this.
  rigSubscription_.reset();
  frameSubscription_.reset();
  if (right_) right_->BeginStop();
  if (left_) left_->BeginStop();
  deadline_ = w32::steady_clock::now() + std::chrono::milliseconds(IVideoEncoderInterface::kFinishTimeoutMs);
}

void HeadsetCameraRigRecorder::OnHeadsetCameraRig(const HeadsetCameraRig& rig) {
  if (!started_.load()) return;
  left_->RecordFrame(rig.left);
  right_->RecordFrame(rig.right);
}

void HeadsetCameraRigRecorder::OnCameraFrame(const CameraFrame& frame) {
  if (!started_.load() || !leftBuffer_ || !rightBuffer_) return;
  const auto t = static_cast<std::uint64_t>(frame.original_timestamp_ns);
  (frame.is_right_camera ? rightBuffer_ : leftBuffer_)->Push(t, frame);
  const auto right = rightBuffer_->GetClosest(t, syncConfig_.max_time_diff_ns);
  const auto left = leftBuffer_->GetClosest(t, syncConfig_.max_time_diff_ns);
  if (right && left) {
    left_->RecordFrame(*left);
    right_->RecordFrame(*right);
  }
}

}  // namespace Ombrivance::Tools
