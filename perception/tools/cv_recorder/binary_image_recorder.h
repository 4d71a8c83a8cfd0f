// Appends raw frames to one images file: no header, frames back to back in processing order.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "tools/sensor_recorder_interface.h"
#include "utils/file_utils/file_writer.h"

namespace Ombrivance::Tools {

class BinaryImageRecorder : public SensorRecorderInterface {
 public:
  struct Config {
    std::string base_path;
    std::string path_for_recorded_images;
  };

  ~BinaryImageRecorder() override { Stop(); }
  bool Initialize(const YAML::Node& config) override;
  bool Start() override { return true; }
  // Closes the file; false when a frame or the close failed.
  bool Stop() override;
  // Hands the frame to the system as one write, so a killed process loses at most the frame under
  // way. False, with one error line for the file, once a write failed.
  bool WriteFrame(const cv::Mat& image);

 private:
  Utils::StreamFile file_;
  Config config_;
  bool failed_ = false;
};

}  // namespace Ombrivance::Tools
