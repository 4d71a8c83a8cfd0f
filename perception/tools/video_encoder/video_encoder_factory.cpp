#include "tools/video_encoder/video_encoder_factory.h"

#include <filesystem>

#include "logger/logger.h"
#include "tools/video_encoder/ffmpeg_video_encoder.h"
#include "tools/video_encoder/opencv_video_encoder.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Tools {

std::string MaskedYaml(const YAML::Node& node) {
  YAML::Emitter out;
  out << YAML::MaskKeys(node, {"encryption_key"});
  return out.c_str();
}

std::string VideoOutputPath(const std::string& base_path, const std::string& relative) {
  return (std::filesystem::path(base_path) / relative).string();
}

std::unique_ptr<IVideoEncoderInterface> VideoEncoderFactory::CreateVideoEncoder(VideoEncoderImplementation implementation) {
  switch (implementation) {
    case VideoEncoderImplementation::kFfmpeg:
      return std::make_unique<FfmpegVideoEncoder>();
    case VideoEncoderImplementation::kOpenCv:
      return std::make_unique<OpenCvVideoEncoder>();
    case VideoEncoderImplementation::kAndroidMediaNdk:
      OMB_LOG_ERROR("AndroidMediaNDKVideoWriter is not supported on this platform");
      return nullptr;
    case VideoEncoderImplementation::kNone:
      OMB_LOG_ERROR("No video encoder implementation specified");
      return nullptr;
  }
  OMB_LOG_ERROR("Unknown video encoder implementation");
  return nullptr;
}

std::unique_ptr<IVideoEncoderInterface> VideoEncoderFactory::CreateVideoEncoder(const YAML::Node& type) {
  return CreateVideoEncoder(type.as<VideoEncoderImplementation>());
}

}  // namespace Ombrivance::Tools

namespace YAML {
bool convert<Ombrivance::Tools::VideoEncoderFactory::VideoEncoderImplementation>::decode(
    const Node& node, Ombrivance::Tools::VideoEncoderFactory::VideoEncoderImplementation& rhs) {
  using Impl = Ombrivance::Tools::VideoEncoderFactory::VideoEncoderImplementation;
  const std::string text = node.as<std::string>();
  rhs = text == "ffmpeg" ? Impl::kFfmpeg
        : text == "android_media_ndk" ? Impl::kAndroidMediaNdk
        : text == "opencv" ? Impl::kOpenCv
                           : Impl::kNone;
  return true;
}

bool convert<Ombrivance::Tools::IVideoEncoderInterface::Config>::decode(
    const Node& node, Ombrivance::Tools::IVideoEncoderInterface::Config& c) {
  return node.IsMap() && DecodeValue(c.base_path, node, "base_path") &&
         DecodeValue(c.path_for_recorded_video, node, "path_for_recorded_video") && DecodeValue(c.fps, node, "fps") &&
         DecodeValue(c.width, node, "width") && DecodeValue(c.height, node, "height") &&
         DecodeValue(c.codec, node, "codec");
}
}  // namespace YAML
