// The record of one localized object.
#pragma once

#include <cstdint>

#include "geometry/pose.h"

namespace Ombrivance::Geometry {

// One localized object. The frame of `pose` is the producer's (headset frame out of keypoint
// localization, world frame once its owner has carried it there).
struct ObjectLocalization {
  Pose pose = Pose::Identity();
  std::uint64_t timestamp_ns = 0;  // the camera frame's time
  float score = 0.0f;              // 0 .. 1; 0 when no pose was found
  bool is_right_camera = false;
};

}  // namespace Ombrivance::Geometry
