// The live GDI objects, as the layer counts them for its control side.
#pragma once


namespace w32::sim {

struct GdiCounts {
  int dcs = 0;      // GetDC without ReleaseDC, CreateCompatibleDC without DeleteDC
  int bitmaps = 0;  // bitmaps and DIB sections not deleted
};

}  // namespace w32::sim
