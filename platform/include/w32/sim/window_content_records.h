// The pixels of a window or a monitor, as the layer keeps them and its control side reads and sets them.
#pragma once

#include <cstdint>
#include <vector>

namespace w32::sim {

// 32-bit pixels in B, G, R, A byte order, rows top-down without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint32_t at(int x, int y) const;  // B | G << 8 | R << 16 | A << 24
};

}  // namespace w32::sim
