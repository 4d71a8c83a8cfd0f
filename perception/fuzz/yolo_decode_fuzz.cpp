// Feeds arbitrary output tensors of the declared shapes to the box and pose decoders: no crash and
// nothing read past the span (ASan checks the reads).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "dnn_framework/yolov8/utils/utils.h"
#include "logger/logger.h"

using namespace Ombrivance;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Header: classes (1..8), keypoints (0..8), anchors (1..64); then floats.
  if (size < 3) return 0;
  const std::uint32_t classes = 1 + data[0] % 8;
  const std::uint32_t keypoints = data[1] % 9;
  const std::int32_t anchors = 1 + data[2] % 64;
  std::vector<float> values((size - 3) / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), data + 3, values.size() * sizeof(float));
  // The fuzzed floats at the start of a zeroed tensor of the declared size.
  auto fill = [&](std::vector<float>& tensor) {
    std::copy_n(values.begin(), std::min(tensor.size(), values.size()), tensor.begin());
  };

  YoloV8Utils::Config c = YoloV8Utils::ZeroConfig();
  c.width = 64;
  c.height = 48;
  c.confidence_threshold = 0.25f;
  c.iou_threshold = 0.45f;
  c.num_classes = classes;
  c.num_keypoints = keypoints;
  c.num_outputs = anchors;
  c.output_channels = static_cast<std::int32_t>(4 + classes);
  // Exactly the declared box shape, so the decoder reads every float it is given.
  std::vector<float> boxes(static_cast<std::size_t>(c.output_channels) * anchors, 0.0f);
  fill(boxes);
  for (bool clip : {false, true}) Dnn::DecodeDetectionOutput(boxes, c, clip);
  const std::size_t row = 4 + classes + 3 * keypoints;
  std::vector<float> poses(row * static_cast<std::size_t>(anchors), 0.0f);
  fill(poses);
  auto r = YoloV8Utils::DecodePoseDetections(poses, 640, 480, c);
  YoloV8Utils::SortPoseResult(r);
  // A span shorter than the settings ask for decodes nothing rather than reading past it.
  YoloV8Utils::DecodePoseDetections(std::span<const float>(values.data(), values.size()), 640, 480, c);
  Dnn::DecodeDetectionOutput(std::span<const float>(values.data(), values.size()), c, false);
  return 0;
}
