#include "tools/video_encoder/ffmpeg_video_encoder.h"

#include <algorithm>
#include <chrono>

#include "logger/logger.h"
#include "utils/process_utils/process_wrapper.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace w32;

namespace YAML {
bool convert<Ombrivance::Tools::FfmpegVideoEncoder::Config>::decode(const Node& node,
                                                                     Ombrivance::Tools::FfmpegVideoEncoder::Config& c) {
  if (!node.IsMap()) return false;
  if (node["encryption_key"]) {
    if (!node["encryption_key"].IsScalar()) {
      OMB_LOG_ERROR("Encryption key not found");
      return false;
    }
    c.encryption_key = node["encryption_key"].as<std::string>();
    DecodeValue(c.encryption_kid, node, "encryption_kid", std::optional<std::string>(std::string(32, '0')));
  }
  DecodeValue(c.use_anonymizer, node, "use_anonymizer", std::optional<bool>(false));
  if (c.use_anonymizer) {
    if (!node["anonymizer_config"]) {
      OMB_LOG_ERROR("Anonymizer config not found");
      return false;
    }
    c.anonymizer_config = node["anonymizer_config"].as<Ombrivance::Algorithms::Anonymizer::Config>();
  }
  return DecodeValue(c.base_path, node, "base_path") &&
         DecodeValue(c.path_for_recorded_video, node, "path_for_recorded_video") &&
         DecodeValue(c.width, node, "width") && DecodeValue(c.height, node, "height") &&
         DecodeValue(c.fps, node, "fps") && DecodeValue(c.path_to_ffmpeg, node, "path_to_ffmpeg") &&
         DecodeValue(c.crf, node, "crf") && DecodeValue(c.codec, node, "codec") &&
         DecodeValue(c.pixel_format, node, "pixel_format") && DecodeValue(c.log_level, node, "log_level");
}
}  // namespace YAML

namespace Ombrivance::Tools {

std::vector<std::string> FfmpegVideoEncoder::BuildArguments(const Config& c) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", c.log_level, "-y", "-s",
                                std::to_string(c.width) + "x" + std::to_string(c.height), "-pixel_format",
                                c.pixel_format, "-f", "rawvideo", "-r", std::to_string(c.fps), "-i", "pipe:",
                                "-vcodec", c.codec, "-crf", std::to_string(c.crf)};
  if (!c.encryption_key.empty()) {
    // ffmpeg takes the key only on its command line; it is never logged.
    args.insert(args.end(), {"-encryption_scheme", "cenc-aes-ctr", "-encryption_key", c.encryption_key,
                             "-encryption_kid", c.encryption_kid});
  }
  args.push_back(VideoOutputPath(c.base_path, c.path_for_recorded_video));
  return args;
}

// The wrapper's own shut-down closes the input, gives ffmpeg one more second and then ends it.
FfmpegVideoEncoder::~FfmpegVideoEncoder() {
  try {
    process_.reset();
  } catch (...) {
  }
  anonymizer_.reset();
}

bool FfmpegVideoEncoder::Initialize(const YAML::Node& node) {
  Config config;
  try {
    config = node.as<Config>();
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("FfmpegVideoEncoder failed to parse config: {}\n{}", e.what(), MaskedYaml(node));
    return false;
  }
  std::string path = Utils::Env("PATH");
  if (!config.path_to_ffmpeg.empty()) path += (path.empty() ? "" : ";") + config.path_to_ffmpeg;
  const auto exe = Utils::FindExecutable("ffmpeg", path, Utils::Env("PATHEXT"), Utils::IsExecutableFile);
  if (!exe) {
    OMB_LOG_ERROR("FFMPEG not found in PATH");
    return false;
  }
  if (config.use_anonymizer) {
    anonymizer_ = std::make_unique<Algorithms::Anonymizer>();
    if (!config.anonymizer_config || !anonymizer_->Initialize(*config.anonymizer_config)) {
      OMB_LOG_ERROR("Failed to initialize anonymizer");
      anonymizer_.reset();
      return false;
    }
  }

  Utils::ProcessWrapper::Config pc;
  pc.exe = *exe;
  pc.args = BuildArguments(config);
  pc.streams = Utils::ProcessWrapper::Streams::kInputOnly;
  auto process = std::make_unique<Utils::ProcessWrapper>();
  process->Initialize(pc);
  if (!process->Start()) {
    OMB_LOG_ERROR("Failed to start FFMPEG video encoder, {}", Utils::ErrorText(process->LastError()));
    return false;
  }
  process_ = std::move(process);
  input_failed_ = false;
  return true;
}

bool FfmpegVideoEncoder::EncodeFrame(const cv::Mat& input) {
  cv::Mat frame = input;
  if (anonymizer_) {
    try {
      frame = anonymizer_->Anonymize(input);
    } catch (const std::exception& e) {
      OMB_LOG_ERROR("Failed to anonymize frame: {}", e.what());
      return false;
    }
  }
  if (input_failed_ || !process_ || !process_->IsAttached()) return false;
  if (!frame.isContinuous()) frame = frame.clone();
  if (!process_->ProcessInputBytes(frame.data, frame.total() * frame.elemSize())) {
    // ffmpeg is gone: the frames from here on are lost, and the owner is told.
    input_failed_ = true;
    OMB_LOG_ERROR("ffmpeg exited");
    return false;
  }
  return true;
}

bool FfmpegVideoEncoder::Shutdown() {
  BeginShutdown();
  return FinishShutdown(w32::steady_clock::now() + std::chrono::milliseconds(kFinishTimeoutMs));
}

// ffmpeg finishes its file once its input ends.
void FfmpegVideoEncoder::BeginShutdown() {
  if (process_) process_->CloseInput();
}

bool FfmpegVideoEncoder::FinishShutdown(w32::steady_clock::time_point deadline) {
  if (!process_) return true;
  process_->CloseInput();
  if (process_->IsAttached() && !process_->WaitForExitUntil(deadline)) {
    process_->Terminate();
    input_failed_ = true;  // the file is unfinished, and said so once
    OMB_LOG_ERROR("FFMPEG video encoder did not finish its file within {} ms and was terminated", kFinishTimeoutMs);
    return false;
  }
  // An ffmpeg that could not write its file (a full disk) ends with a failure code; frames it never
  // took were reported when they were refused.
  const std::uint32_t code = process_->ExitCode();
  if (code != 0 && !input_failed_) {
    OMB_LOG_ERROR("FFMPEG video encoder failed to finish its file (exit code {})", code);
    input_failed_ = true;
  }
  return code == 0 && !input_failed_;
}

}  // namespace Ombrivance::Tools
