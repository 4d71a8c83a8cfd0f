// Writes the frames through OpenCV's video writer, as colour frames.
#pragma once

#include <memory>

#include <opencv2/videoio.hpp>

#include "tools/video_encoder/video_encoder_interface.h"

namespace Ombrivance::Tools {

class OpenCvVideoEncoder : public IVideoEncoderInterface {
 public:
  ~OpenCvVideoEncoder() override { Shutdown(); }
  bool Initialize(const YAML::Node& config) override;
  bool Shutdown() override;
  bool EncodeFrame(const cv::Mat& frame) override;

 private:
  std::unique_ptr<cv::VideoWriter> writer_;
};

}  // namespace Ombrivance::Tools
