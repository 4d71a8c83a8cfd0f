// What code outside capture/ that writes into or reads from a client texture shares with the
// capture kinds: the pixel formats a frame can be copied to.
#pragma once

#include "w32/dxgi.h"

namespace paneforge {

// Targets whose pixels are 4 bytes, the only ones a frame can be written into or read from.
inline bool IsFourBytePixelFormat(w32::DXGI_FORMAT f) {
  switch (f) {
    case w32::DXGI_FORMAT_B8G8R8A8_UNORM:
    case w32::DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
    case w32::DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case w32::DXGI_FORMAT_R8G8B8A8_UNORM:
    case w32::DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case w32::DXGI_FORMAT_R8G8B8A8_TYPELESS:
      return true;
    default:
      return false;
  }
}

}  // namespace paneforge
