// Feeds arbitrary text to what reads a recording's YAML: the session document of start_recording
// (merged over the built-in one) with every part the session and its recorders decode, and the
// texture recorder's parameters. Errors may leave them as exceptions (the exports answer 1 for
// those); a crash, a hang or a sanitizer report is a finding. Nothing is started or written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <yaml-cpp/yaml.h>

#include "pipeline/cv_pipeline/impl/serialization.h"
#include "sensors/headset_frames.h"
#include "tools/cv_recorder/camera_frame_recorder.h"
#include "tools/cv_recorder/cv_recorder.h"
#include "tools/cv_recorder/recorded_sensors.h"
#include "tools/cv_recorder/sensor_csv_recorder.h"
#include "tools/texture_video_recorder/texture_video_recorder.h"
#include "tools/video_encoder/ffmpeg_video_encoder.h"
#include "tools/video_encoder/video_encoder_factory.h"
#include "utils/yaml/yaml_utils.h"

using namespace Ombrivance::Tools;

namespace {

// What one camera recorder reads of its node, short of creating files and encoders.
void Camera(const YAML::Node& node) {
  node["camera"].as<HeadsetCamera>();
  Ombrivance::Tools::CsvFileConfig csv;
  ReadCsvFileConfig(node["csv_recorder"], CsvColumns<Ombrivance::Sensors::CameraFrame>::kCount, csv);
  std::uint32_t number = 0;
  YAML::DecodeValue(number, node, "processing_queue_size");
  YAML::DecodeValue(number, node, "processing_wait_time_for_flushing_queue_ms");
  node["video_recorder_enabled"].as<bool>();
  node["image_recorder_enabled"].as<bool>();
  const YAML::Node video = node["video_recorder"];
  VideoEncoderFactory::CreateVideoEncoder(video["video_recorder_type"]);
  FfmpegVideoEncoder::Config ffmpeg;
  YAML::convert<FfmpegVideoEncoder::Config>::decode(video, ffmpeg);
  FfmpegVideoEncoder::BuildArguments(ffmpeg);
  IVideoEncoderInterface::Config opencv;
  YAML::convert<IVideoEncoderInterface::Config>::decode(video, opencv);
  MaskedYaml(video);
}

void SessionDocument(const std::string& text) {
  const YAML::Node config = CVRecorder::BuildSessionConfig(text);
  config["output_path"].as<std::string>();
  for (const YAML::Node& entry : config["enabled_sensors"]) {
    const auto sensor = entry.as<RecordedSensors>();
    const YAML::Node node = config["sensors"][entry.as<std::string>()];
    if (!node) continue;
    if (sensor == RecordedSensors::kLeftRightCamera) {
      node["camera_sync"].as<Ombrivance::Sensors::SensorSyncConfig>();
      Camera(node["left_camera"]);
      Camera(node["right_camera"]);
    } else {
      Ombrivance::Tools::CsvFileConfig csv;
      ReadCsvFileConfig(node, CsvColumns<Ombrivance::Sensors::HeadposeFrame>::kCount, csv);
    }
  }
}

void TextureParameters(const std::string& text) {
  const YAML::Node node = YAML::Load(text);
  TextureVideoRecorder::Config config;
  if (YAML::convert<TextureVideoRecorder::Config>::decode(node, config)) TextureVideoRecorder::BuildArguments(config);
  TextureVideoRecorder recorder;
  recorder.Initialize(node);  // starts nothing: the encoder runs from Start on
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto* read : {&SessionDocument, &TextureParameters}) {
    try {
      read(text);
    } catch (const std::exception&) {
    } catch (...) {
      std::abort();  // every error of these readers is a standard exception
    }
  }
  return 0;
}
