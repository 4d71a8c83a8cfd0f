// What the indirect-display framework and its control side share: a frame fed to a swap chain and
// the statistics a driver reports for it.
#pragma once

#include <cstdint>
#include <vector>

#include "w32/dxgi.h"
#include "w32/idd.h"
#include "w32/types.h"

namespace w32::sim {

struct HostFrame {
  UINT width = 0;
  UINT height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
  std::vector<std::uint8_t> pixels;  // row pitch width × 4; empty = black
  std::vector<RECT> dirty;           // the frame's dirty rectangles (none: no rectangles reported)
};

struct HostStatistics {
  UINT presentationFrameNumber;
  IDDCX_FRAME_STATUS status;
  std::uint64_t finishedFrames;  // frames the swap chain had finished when the report came
};

}  // namespace w32::sim
