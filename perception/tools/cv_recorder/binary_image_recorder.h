// Appends raw frames to one images file: no header, frames back to back in processing order.
#pragma once

#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "tools/sensor_recorder_interface.h"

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
  bool Stop() override;
  // False, with one error line for the file, once a write failed.
  bool WriteFrame(const cv::Mat& image);

 private:
  std::ofstream file_;
  Config config_;
  bool failed_ = false;
};

}  // namespace Ombrivance::Tools
