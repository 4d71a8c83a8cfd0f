// Makes the camera recorders' video encoder named by "video_recorder_type".
#pragma once

#include <cstdint>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "tools/video_encoder/video_encoder_interface.h"

namespace Ombrivance::Tools {

class VideoEncoderFactory {
 public:
  enum class VideoEncoderImplementation : std::int32_t { kFfmpeg = 0, kAndroidMediaNdk = 1, kOpenCv = 2, kNone = 3 };

  // Empty, with an error line, for an implementation this platform does not have.
  static std::unique_ptr<IVideoEncoderInterface> CreateVideoEncoder(VideoEncoderImplementation implementation);
  // Reads the node as text first; a node that is not text throws the YAML library's error.
  static std::unique_ptr<IVideoEncoderInterface> CreateVideoEncoder(const YAML::Node& type);
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::VideoEncoderFactory::VideoEncoderImplementation> {
  static bool decode(const Node& node, Ombrivance::Tools::VideoEncoderFactory::VideoEncoderImplementation& rhs);
};
}  // namespace YAML
