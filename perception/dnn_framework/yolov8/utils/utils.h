// What every YOLOv8 model shares: its settings, the input preparation and the output decoding into
// the detection records of geometry/detection.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "geometry/detection.h"

namespace Ombrivance {

namespace YoloV8Utils {

struct Config {
  std::int32_t width = 480;
  std::int32_t height = 640;
  std::int32_t output_channels = 0;
  std::int32_t output_batch = 0;
  std::int32_t channels = 3;
  std::int32_t num_outputs = 6300;
  std::uint64_t batch_size = 2;
  float confidence_threshold = 0.5f;
  float iou_threshold = 0.5f;
  std::string log_dir_path;
  std::uint32_t num_classes = 1;
  std::uint32_t num_keypoints = 0;
};

// The all-zero record a model starts from.
Config ZeroConfig();

// An 8-bit grey image scaled by 1/255 into all three planes of one NCHW slot.
void PrepareInputForYoloV8NCHW(const cv::Mat& image, std::span<float> input);

// Keypoint decoding of one image's output, transposed to anchors x features; coordinates are
// scaled to image_width x image_height.
PoseResult DecodePoseDetections(std::span<const float> output, int image_width, int image_height, const Config& config);

// Orders detections by confidence, highest first, keypoints alongside.
void SortPoseResult(PoseResult& result);

}  // namespace YoloV8Utils

namespace Dnn {
// Box decoding of one image's output (output_channels x num_outputs, row-major); `clip` narrows
// boxes to the model input size (the OpenVINO detector's behaviour).
std::vector<YoloDetection> DecodeDetectionOutput(std::span<const float> output, const YoloV8Utils::Config& config,
                                                 bool clip);
}  // namespace Dnn

}  // namespace Ombrivance

namespace YAML {
template <>
struct convert<Ombrivance::YoloV8Utils::Config> {
  static bool decode(const Node& node, Ombrivance::YoloV8Utils::Config& out);
};
}  // namespace YAML
