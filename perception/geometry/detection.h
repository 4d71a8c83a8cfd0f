// What a detector found in one image: boxes with their class and confidence, and for a keypoint
// model one keypoint list per box.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry/keypoint.h"

namespace Ombrivance {

struct YoloDetection {
  std::uint8_t class_id = 0;
  float confidence = 0.0f;
  cv::Rect2f box;
};

struct PoseResult {
  std::vector<YoloDetection> detections;
  std::vector<std::vector<Keypoint>> keypoints;
};

}  // namespace Ombrivance
