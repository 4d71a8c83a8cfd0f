// Control side of GDI: live object counts and bitmap read-back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/gdi.h"
#include "w32/sim/gdi_records.h"

namespace w32::ctl {

struct Gdi {
  using Counts = sim::GdiCounts;
  static Counts liveCounts();
  // The bitmap's pixels as 32-bit B, G, R, A rows, top-down, without padding.
  static std::vector<std::uint8_t> readBitmap(HBITMAP bitmap, int* width = nullptr, int* height = nullptr);
  // PrintWindow and BitBlt calls so far, in order ("PrintWindow" / "BitBlt").
  static std::vector<std::string> calls();
  static void reset();  // forgets the call journal (objects stay)
};

}  // namespace w32::ctl
