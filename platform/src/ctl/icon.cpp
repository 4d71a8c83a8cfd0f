#include "w32/ctl/icon.h"

#include <algorithm>

#include "../internal/gdiplus_internal.h"
#include "../internal/icon_internal.h"

namespace w32::ctl {

HICON Icons::make(int width, int height, const std::vector<std::uint8_t>& bgra, bool withColor) {
  std::vector<std::uint8_t> px = bgra;
  px.resize(static_cast<std::size_t>(std::max(0, width)) * static_cast<std::size_t>(std::max(0, height)) * 4);
  return detail::MakeIcon(width, height, px.data(), withColor);
}

HICON Icons::solid(int width, int height, std::uint32_t argb) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(std::max(0, width)) * static_cast<std::size_t>(std::max(0, height)) * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = argb & 0xff;
    px[i + 1] = (argb >> 8) & 0xff;
    px[i + 2] = (argb >> 16) & 0xff;
    px[i + 3] = (argb >> 24) & 0xff;
  }
  return detail::MakeIcon(width, height, px.data(), true);
}

Icons::Counts Icons::liveCounts() {
  auto g = detail::GdiplusLive();
  return {detail::LiveIcons(), g.startups, g.bitmaps};
}

}  // namespace w32::ctl
