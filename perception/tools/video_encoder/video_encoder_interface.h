// The video encoder of a camera recorder: one file, fed one grey frame at a time.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "w32/clock.h"

namespace Ombrivance::Tools {

class IVideoEncoderInterface {
 public:
  // The OpenCV encoder's record; every key is required.
  struct Config {
    std::string base_path;
    std::string path_for_recorded_video;
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string codec;
  };

  // How long a shutdown lets the encoder finish its file.
  static constexpr std::uint32_t kFinishTimeoutMs = 10000;

  virtual ~IVideoEncoderInterface() = default;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual bool Shutdown() = 0;
  virtual bool EncodeFrame(const cv::Mat& frame) = 0;
  // Shutdown in two steps, so that several encoders finish their files at the same time: the
  // first lets the file be finished without waiting for it, the second waits until `deadline`.
  virtual void BeginShutdown() {}
  virtual bool FinishShutdown(w32::steady_clock::time_point) { return Shutdown(); }
};

// The node as YAML text with any encryption key masked, for error lines.
std::string MaskedYaml(const YAML::Node& node);
// base_path joined with the relative video path, as text.
std::string VideoOutputPath(const std::string& base_path, const std::string& relative);

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::IVideoEncoderInterface::Config> {
  static bool decode(const Node& node, Ombrivance::Tools::IVideoEncoderInterface::Config& c);
};
}  // namespace YAML
