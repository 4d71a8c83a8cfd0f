// The GDI state behind w32/ctl/gdi.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/sim/gdi_records.h"

namespace w32::detail {

sim::GdiCounts GdiLiveCounts();
std::vector<std::uint8_t> GdiReadBitmap(HBITMAP bitmap, int* width, int* height);
std::vector<std::string> GdiCalls();
void GdiResetCalls();
// A bitmap of 32-bit B, G, R, A pixels, top-down without padding (null: zeroed); an uncounted one
// is the system's and cannot be deleted.
HBITMAP GdiMakeBitmap(int width, int height, const std::uint8_t* bgraTopDown, bool counted = true);
// A counted copy of any bitmap, or null for an unknown one.
HBITMAP GdiCopyBitmap(HBITMAP bitmap);

}  // namespace w32::detail
