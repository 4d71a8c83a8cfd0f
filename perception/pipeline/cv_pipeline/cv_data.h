// What the camera pipeline hands its subscribers.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "geometry/pose.h"

namespace Ombrivance::ProcessingPipeline {

// One synchronised triple handed to every camera-pipeline subscriber. The images share their
// pixels with the frames they came from.
struct CVData {
  std::uint64_t timestamp_ns = 0;
  std::int64_t frame_id = 0;
  cv::Mat left_image;
  cv::Mat right_image;
  Geometry::Pose head_pose = Geometry::Pose::Identity();
};

}  // namespace Ombrivance::ProcessingPipeline
