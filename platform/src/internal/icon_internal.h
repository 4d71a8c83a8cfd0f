// The icon table behind w32/ctl/icon.h and the GDI+ stand-in.
#pragma once

#include <cstdint>
#include <vector>

#include "w32/types.h"

namespace w32::detail {

// An icon with a zeroed mask and, when withColor, a colour bitmap of the given B, G, R, A pixels
// (top-down, no padding).
HICON MakeIcon(int width, int height, const std::uint8_t* bgraTopDown, bool withColor);
// Icons made and not destroyed (system icons excluded).
int LiveIcons();
// The colour bitmap's pixels, top-down; false for an unknown or mask-only icon.
bool IconColorPixels(HICON icon, std::vector<std::uint8_t>& bgra, int& width, int& height);

}  // namespace w32::detail
