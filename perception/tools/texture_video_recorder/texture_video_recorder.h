// Turns the client's texture frames, with a few lines of text burnt in, into a video through an
// ffmpeg child fed raw pixels on its standard input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "utils/process_utils/process_wrapper.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"

namespace Ombrivance::Tools {

class TextureVideoRecorder {
 public:
  struct Config {
    std::string processor_name = "TextureVideoRecorder";
    std::string output_path;
    std::int32_t texture_width = 1920;
    std::int32_t texture_height = 1080;
    std::uint32_t fps = 30;
    std::int32_t texture_type = 24;
    std::string ffmpeg_exe;  // "<library folder>/ffmpeg.exe" on a new recorder
    std::uint32_t processing_queue_size = 12;
    std::uint32_t processing_wait_time_for_flushing_queue_ms = 100;
  };

  TextureVideoRecorder();
  ~TextureVideoRecorder();
  TextureVideoRecorder(const TextureVideoRecorder&) = delete;
  TextureVideoRecorder& operator=(const TextureVideoRecorder&) = delete;

  bool Initialize(const YAML::Node& config);
  bool Configure(const Config& config);
  bool Start();
  // The image is copied; the client's buffer is never written.
  void RecordFrame(const cv::Mat& image, const std::string& text);
  // False when the video lost frames (logged once for the file).
  bool Stop();

  const Config& GetConfig() const { return config_; }
  // The encoder's arguments, one element each (the output path is one element).
  static std::vector<std::string> BuildArguments(const Config& config);

 private:
  void WriteFrameToEncoder(const cv::Mat& frame);
  static void EncoderOutputLogger(const std::string& line);
  bool StopLocked();

  // Serialises frames against start, stop, initialisation and destruction.
  mutable std::mutex mutex_;
  std::unique_ptr<Utils::ThreadedQueueProcessor<cv::Mat>> processor_;
  Config config_;
  std::unique_ptr<Utils::ProcessWrapper> process_;
  // The encoder refused a frame of this recording (its input is gone).
  std::atomic<bool> write_failed_{false};
};

}  // namespace Ombrivance::Tools

namespace YAML {
template <>
struct convert<Ombrivance::Tools::TextureVideoRecorder::Config> {
  static bool decode(const Node& node, Ombrivance::Tools::TextureVideoRecorder::Config& c);
};
}  // namespace YAML
