#include "w32/ctl/gdi.h"

#include "../internal/gdi_internal.h"

namespace w32::ctl {

Gdi::Counts Gdi::liveCounts() { return detail::GdiLiveCounts(); }
std::vector<std::uint8_t> Gdi::readBitmap(HBITMAP bitmap, int* width, int* height) {
  return detail::GdiReadBitmap(bitmap, width, height);
}
std::vector<std::string> Gdi::calls() { return detail::GdiCalls(); }
void Gdi::reset() { detail::GdiResetCalls(); }

}  // namespace w32::ctl
