#include "tools/cv_recorder/camera_frame_recorder.h"

#include "logger/logger.h"
#include "tools/video_encoder/video_encoder_factory.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {
bool convert<Ombrivance::Tools::HeadsetCamera>::decode(const Node& node, Ombrivance::Tools::HeadsetCamera& rhs) {
  if (!node.IsScalar()) return false;
  if (node.Scalar() == "left") rhs = Ombrivance::Tools::HeadsetCamera::kLeftCamera;
  else if (node.Scalar() == "right") rhs = Ombrivance::Tools::HeadsetCamera::kRightCamera;
  else return false;
  return true;
}
}  // namespace YAML

namespace Ombrivance::Tools {

using Sensors::CameraFrame;

std::string_view HeadsetCameraName(HeadsetCamera camera) {
  switch (camera) {
    case HeadsetCamera::kLeftCamera: return "kLeftCamera";
    case HeadsetCamera::kRightCamera: return "kRightCamera";
    case HeadsetCamera::kNumCameras: return "kNumCameras";
  }
  return "";
}

CameraFrameRecorder::~CameraFrameRecorder() {
  Stop();
  OMB_LOG_INFO("CameraFrameRecorder {} destroyed", HeadsetCameraName(camera_));
}

bool CameraFrameRecorder::Initialize(const YAML::Node& config) {
  camera_ = config["camera"].as<HeadsetCamera>();
  const std::string base = config["base_path"].as<std::string>();

  metadata_ = std::make_unique<SensorCsvRecorder<CameraFrame>>();
  YAML::Node csv = config["csv_recorder"];
  csv["base_path"] = YAML::Text(base);
  if (!metadata_->Initialize(csv)) {
    OMB_LOG_ERROR("Failed to initialize camera frame CSV recorder");
    return false;
  }
  std::uint32_t queueSize = 0, flushMs = 0;
  if (!YAML::DecodeValue(queueSize, config, "processing_queue_size")) {
    OMB_LOG_ERROR("Failed to parse processing_queue_size");
    return false;
  }
  if (!YAML::DecodeValue(flushMs, config, "processing_wait_time_for_flushing_queue_ms")) {
    OMB_LOG_ERROR("Failed to parse processing_wait_time_for_flushing_queue_ms");
    return false;
  }
  processor_ = std::make_unique<Utils::ThreadedQueueProcessor<CameraFrame>>(
      queueSize, std::string(HeadsetCameraName(camera_)), flushMs);

  const bool videoEnabled = config["video_recorder_enabled"].as<bool>();
  if (config["image_recorder_enabled"].as<bool>()) {
    OMB_LOG_INFO("Initializing binary image recorder");
    images_ = std::make_unique<BinaryImageRecorder>();
    YAML::Node imageNode = config["image_recorder"];
    imageNode["base_path"] = YAML::Text(base);
    if (!images_->Initialize(imageNode)) {
      OMB_LOG_ERROR("Failed to initialize binary image recorder");
      return false;
    }
    const bool writeMetadata = !videoEnabled;
    processor_->RegisterCallback([this, writeMetadata](const CameraFrame& f) { AppendToImageFile(f, writeMetadata); });
  }
  if (!videoEnabled) return true;

  YAML::Node video = config["video_recorder"];
  if (config["encryption_key"]) {
    OMB_LOG_INFO("Using encryption key for video recorder");
    video["encryption_key"] = config["encryption_key"];
  }
  encoder_ = VideoEncoderFactory::CreateVideoEncoder(video["video_recorder_type"]);
  if (!encoder_) {
    OMB_LOG_ERROR("Failed to create video recorder");
    return false;
  }
  video["base_path"] = YAML::Text(base);
  if (!encoder_->Initialize(video)) {
    OMB_LOG_ERROR("Failed to initialize video recorder");
    return false;
  }
  processor_->RegisterCallback([this](const CameraFrame& f) { EncodeToVideo(f); });
  return true;
}

bool CameraFrameRecorder::Start() {
  if (started_.load()) {
    OMB_LOG_ERROR("CameraFrameRecorder already started");
    return false;
  }
  if (!processor_ || !processor_->Start()) {
    OMB_LOG_ERROR("Failed to start processor");
    return false;
  }
  started_ = true;
  return true;
}

bool CameraFrameRecorder::RecordFrame(const CameraFrame& frame) {
  if (!started_.load()) return false;
  processor_->Enqueue(frame);
  return true;
}

bool CameraFrameRecorder::Stop() {
  BeginStop();
  return FinishStop(w32::steady_clock::now() + std::chrono::milliseconds(IVideoEncoderInterface::kFinishTimeoutMs));
}

void CameraFrameRecorder::BeginStop() {
  if (!started_.exchange(false)) return;
  stopping_ = true;
  OMB_LOG_INFO("Stopping processor");
  // Frames still queued now are taken off without being written.
  processor_->Stop();
  complete_ = true;
  if (metadata_ && !metadata_->Stop()) {
    complete_ = false;
    OMB_LOG_WARN("Failed to stop camera frame CSV recorder");
  }
  if (images_ && !images_->Stop()) {
    complete_ = false;
    OMB_LOG_WARN("Failed to stop binary image recorder");
  }
  if (encoder_) encoder_->BeginShutdown();
}

// False when one of the camera's files lost data.
bool CameraFrameRecorder::FinishStop(w32::steady_clock::time_point deadline) {
  if (!stopping_) return true;
  stopping_ = false;
  if (encoder_ && !encoder_->FinishShutdown(deadline)) {
    complete_ = false;
    OMB_LOG_WARN("Failed to stop video recorder");
  }
  metadata_.reset();
  images_.reset();
  encoder_.reset();
  processor_.reset();
  return complete_;
}

void CameraFrameRecorder::WriteMetadata(const CameraFrame& frame) {
  if (frame.location != metadata_->GetSensorLocation()) return;
  const std::shared_ptr<CSVAsyncWriter> writer = metadata_->GetWriter();
  if (!writer) return;
  try {
    CsvColumns<CameraFrame>::Write(*writer, frame);
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to write camera metadata: {}", e.what());
  }
}

void CameraFrameRecorder::AppendToImageFile(const CameraFrame& frame, bool writeMetadata) {
  if (!started_.load()) return;
  images_->WriteFrame(frame.image);
  if (writeMetadata) WriteMetadata(frame);
}

void CameraFrameRecorder::EncodeToVideo(const CameraFrame& frame) {
  if (!started_.load()) return;
  encoder_->EncodeFrame(frame.image);
  WriteMetadata(frame);
}

}  // namespace Ombrivance::Tools
