// GDI+ state behind w32/ctl/icon.h.
#pragma once

namespace w32::detail {

struct GdiplusCounts {
  int startups = 0;  // GdiplusStartup without GdiplusShutdown
  int bitmaps = 0;   // bitmaps not disposed
};
GdiplusCounts GdiplusLive();

}  // namespace w32::detail
