// Streams raw frames into an ffmpeg child through a pipe; optionally blurs text and faces first
// and has ffmpeg encrypt the file with common encryption.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnn_framework/anonymizer/anonymizer.h"
#include "tools/video_encoder/video_encoder_interface.h"
#include "utils/process_utils/process_wrapper.h"

namespace Ombrivance::Tools {

class FfmpegVideoEncoder : public IVideoEncoderInterface {
 public:
  struct Config {
    std::string encryption_key;
    std::string encryption_kid;
    bool use_anonymizer = false;
    std::optional<Algorithms::Anonymizer::Config> anonymizer_config;
    std::string base_path;
    std::string path_for_recorded_video;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::string path_to_ffmpeg;
    std::uint32_t crf = 23;
    std::string codec = "libx264";
    std::string pixel_format = "gray";
    std::string log_level = "error";
  };

  FfmpegVideoEncoder() = default;
  ~FfmpegVideoEncoder() override;
  FfmpegVideoEncoder(const FfmpegVideoEncoder&) = delete;
  FfmpegVideoEncoder& operator=(const FfmpegVideoEncoder&) = delete;

  bool Initialize(const YAML::Node& config) override;
  // Closes ffmpeg's input and waits kFinishTimeoutMs for it.
  bool Shutdown() override;
  bool EncodeFrame(const cv::Mat& frame) override;
  void BeginShutdown() override;
  // An ffmpeg still running at `deadline` is ended.
  bool FinishShutdown(w32::steady_clock::time_point deadline) override;

  // ffmpeg's arguments, one element each (the output path is one element).
  static std::vector<std::string> BuildArguments(const Config& config);

 private:
  // ffmpeg, fed on its standard input; its output goes to the null device.
  std::unique_ptr<Utils::ProcessWrapper> process_;
  bool input_failed_ = false;
  std::unique_ptr<Algorithms::Anonymizer> anonymizer_;
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::FfmpegVideoEncoder::Config> {
  static bool decode(const Node& node, Ombrivance::Tools::FfmpegVideoEncoder::Config& c);
};
}  // namespace YAML
