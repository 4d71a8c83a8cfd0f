#include "tools/texture_video_recorder/texture_video_recorder.h"

#include <opencv2/imgproc.hpp>

#include "logger/logger.h"
#include "utils/system_utils/system_utils.h"
#include "utils/yaml/yaml_utils.h"

namespace YAML {
bool convert<Ombrivance::Tools::TextureVideoRecorder::Config>::decode(
    const Node& node, Ombrivance::Tools::TextureVideoRecorder::Config& c) {
  if (!node.IsMap()) return false;
  return DecodeValue(c.processor_name, node, "processor_name") && DecodeValue(c.output_path, node, "output_path") &&
         DecodeValue(c.texture_width, node, "texture_width") && DecodeValue(c.texture_height, node, "texture_height") &&
         DecodeValue(c.fps, node, "fps") && DecodeValue(c.texture_type, node, "texture_type") &&
         DecodeValue(c.ffmpeg_exe, node, "ffmpeg_exe") &&
         DecodeValue(c.processing_queue_size, node, "processing_queue_size") &&
         DecodeValue(c.processing_wait_time_for_flushing_queue_ms, node, "processing_wait_time_for_flushing_queue_ms");
}
}  // namespace YAML

namespace Ombrivance::Tools {

namespace {
// "-pixel_format rgba" is fixed: four 8-bit channels.
constexpr std::int32_t kRgbaType = CV_8UC4;
}  // namespace

TextureVideoRecorder::TextureVideoRecorder() {
  const std::string dll = Utils::GetDllPath();
  const auto slash = dll.find_last_of("\\/");
  config_.ffmpeg_exe = (slash == std::string::npos ? std::string(".") : dll.substr(0, slash)) + "/ffmpeg.exe";
}

TextureVideoRecorder::~TextureVideoRecorder() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
  } catch (...) {
  }
}

std::vector<std::string> TextureVideoRecorder::BuildArguments(const Config& c) {
  return {"-y", "-hwaccel", "d3d12va", "-f", "rawvideo", "-vcodec", "rawvideo", "-pixel_format", "rgba",
          "-colorspace", "bt709", "-video_size", std::to_string(c.texture_width) + "x" + std::to_string(c.texture_height),
          "-framerate", std::to_string(c.fps), "-loglevel", "warning", "-i", "-", "-c:v", "h264_qsv", "-preset",
          "veryfast", "-global_quality", "28", c.output_path};
}

bool TextureVideoRecorder::Initialize(const YAML::Node& node) {
  Config config;
  try {
    YAML::Emitter text;
    text << node;
    OMB_LOG_INFO("Initializing TextureVideoRecorder with config:\n{}", text.c_str());
    config = node.as<Config>();
  } catch (const YAML::Exception& e) {
    YAML::Emitter text;
    text << node;
    OMB_LOG_ERROR("TextureVideoRecorder failed to parse config: {}\n{}", e.what(), text.c_str());
    return false;
  }
  if (config.texture_type != kRgbaType) {
    OMB_LOG_ERROR("Unsupported texture_type {}: the encoder takes 8-bit RGBA frames ({})", config.texture_type, kRgbaType);
    return false;
  }
  return Configure(config);
}

bool TextureVideoRecorder::Configure(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A running recording ends first, so no queued frame reaches a process object that is gone.
  StopLocked();
  config_ = config;
  Utils::ProcessWrapper::Config pc;
  pc.exe = config_.ffmpeg_exe;
  pc.args = BuildArguments(config_);
  pc.on_output = &TextureVideoRecorder::EncoderOutputLogger;
  process_ = std::make_unique<Utils::ProcessWrapper>();
  process_->Initialize(pc);
  processor_ = std::make_unique<Utils::ThreadedQueueProcessor<cv::Mat>>(
      config_.processing_queue_size, config_.processor_name, config_.processing_wait_time_for_flushing_queue_ms);
  processor_->RegisterCallback([this](const cv::Mat& frame) { WriteFrameToEncoder(frame); });
  return true;
}

bool TextureVideoRecorder::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!process_ || !processor_) return false;
  if (!process_->Start()) return false;
  write_failed_.store(false);
  return processor_->Start();
}

void TextureVideoRecorder::RecordFrame(const cv::Mat& image, const std::string& text) {
  cv::Mat copy = image.clone();
  if (!text.empty()) {
    std::size_t begin = 0;
    int line = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      cv::putText(copy, text.substr(begin, end - begin), cv::Point(10, 30 + 30 * line), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                  cv::Scalar(0, 0, 255, 0), 2, cv::LINE_8);
      ++line;
      begin = end + 1;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!processor_) {
    OMB_LOG_ERROR("Processor not initialized!");
    return;
  }
  processor_->Enqueue(copy);
}

void TextureVideoRecorder::WriteFrameToEncoder(const cv::Mat& frame) {
  // Once the encoder refused a frame its input is gone: the frames after it are dropped unsaid.
  if (write_failed_.load()) return;
  // The worker is joined before the process object goes, so it is alive here.
  if (!process_->ProcessInputBytes(frame.data, frame.total() * frame.elemSize())) {
    write_failed_.store(true);
    OMB_LOG_ERROR("Failed to write frame to the encoder of {}", config_.output_path);
  }
}

void TextureVideoRecorder::EncoderOutputLogger(const std::string& line) { OMB_LOG_INFO("Encoder output: {}", line); }

bool TextureVideoRecorder::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StopLocked();
}

// False when the video lost frames: the encoder refused one, or did not finish its file (it failed
// to write it, or had to be ended). One error line per video.
bool TextureVideoRecorder::StopLocked() {
  if (!process_) return true;
  OMB_LOG_INFO("Stopping TextureVideoRecorder");
  if (processor_) processor_->Stop();
  processor_.reset();
  const bool finished = process_->Shutdown();
  const std::uint32_t code = process_->ExitCode();
  process_.reset();
  const bool lost = write_failed_.exchange(false);
  if (!finished && !lost) OMB_LOG_ERROR("Encoder did not finish {} (exit code {})", config_.output_path, code);
  return finished && !lost;
}

}  // namespace Ombrivance::Tools
