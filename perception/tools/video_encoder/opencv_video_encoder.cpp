#include "tools/video_encoder/opencv_video_encoder.h"

#include <map>
#include <string>

#include <opencv2/imgproc.hpp>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"

namespace Ombrivance::Tools {

namespace {
// Never destroyed: the client's exit code may still start a recording.
const std::map<std::string, int>& Codecs() {
  static const std::map<std::string, int>& codecs =
      *new std::map<std::string, int>{{"h264", cv::VideoWriter::fourcc('H', '2', '6', '4')},
                                      {"h265", cv::VideoWriter::fourcc('H', '2', '6', '5')},
                                      {"mp4v", cv::VideoWriter::fourcc('M', 'P', '4', 'V')}};
  return codecs;
}
}  // namespace

bool OpenCvVideoEncoder::Initialize(const YAML::Node& node) {
  Config config;
  try {
    config = node.as<Config>();
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("OpenCvVideoEncoder failed to parse config: {}\n{}", e.what(), MaskedYaml(node));
    return false;
  }
  const std::string path = VideoOutputPath(config.base_path, config.path_for_recorded_video);
  const auto codec = Codecs().find(config.codec);
  if (codec == Codecs().end()) {
    OMB_LOG_ERROR("Unsupported codec: {}", config.codec);
    return false;
  }
  writer_ = std::make_unique<cv::VideoWriter>(
      Utils::NativePathOf(path), codec->second, static_cast<double>(config.fps),
      cv::Size(static_cast<int>(config.width), static_cast<int>(config.height)), true);
  return writer_->isOpened();
}

bool OpenCvVideoEncoder::Shutdown() {
  if (writer_) {
    writer_->release();
    writer_.reset();
  }
  return true;
}

bool OpenCvVideoEncoder::EncodeFrame(const cv::Mat& frame) {
  if (!writer_) return false;
  cv::Mat bgr;
  cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
  writer_->write(bgr);
  return true;
}

}  // namespace Ombrivance::Tools
