// What the capture framework and its control side share: the live-object counts and a frame that
// a test presents.
#pragma once

#include <optional>
#include <vector>

#include "w32/sim/window_content_records.h"
#include "w32/wgc.h"

namespace w32::sim {

struct WgcCounts {
  int pools = 0;     // live, not closed
  int sessions = 0;  // live, not closed
  int frames = 0;    // frames alive (queued or held)
};

struct WgcFrame {
  std::optional<Image> pixels;                   // default: the window's or monitor's content now
  std::optional<wgc::SizeInt32> contentSize;     // default: the pixels' size
  std::optional<std::vector<wgc::RectInt32>> dirty;  // default: the whole content
};

}  // namespace w32::sim
