// The GDI state behind w32/ctl/gdi.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/ctl/gdi.h"

namespace w32::detail {

ctl::Gdi::Counts GdiLiveCounts();
std::vector<std::uint8_t> GdiReadBitmap(HBITMAP bitmap, int* width, int* height);
std::vector<std::string> GdiCalls();
void GdiResetCalls();

}  // namespace w32::detail
