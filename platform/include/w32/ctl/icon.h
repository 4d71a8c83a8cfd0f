// Control side of icons and GDI+: icons for other programs' windows and live counts.
#pragma once

#include <cstdint>
#include <vector>

#include "w32/icon.h"

namespace w32::ctl {

struct Icons {
  // An icon of width x height B, G, R, A pixels, top-down without padding; withColor false makes a
  // monochrome (mask-only) icon. Destroy it with DestroyIcon or leave it to the test's process.
  static HICON make(int width, int height, const std::vector<std::uint8_t>& bgra, bool withColor = true);
  // A width x height icon of one colour (B, G, R, A packed as 0xAARRGGBB).
  static HICON solid(int width, int height, std::uint32_t argb);
  struct Counts {
    int icons = 0;          // icons made and not destroyed (LoadIcon's shared icons excluded)
    int gdiplusStartups = 0;
    int gdiplusBitmaps = 0;
  };
  static Counts liveCounts();
};

}  // namespace w32::ctl
