// Helpers shared by the session kinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "virelith/support/timing.h"
#include "w32/clock.h"
#include "w32/dxgi.h"

namespace paneforge::capture_detail {

inline std::int64_t ToNs(w32::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline w32::steady_clock::time_point FromNs(std::int64_t ns) {
  return w32::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// A steady-clock time written on the wall clock.
inline std::string FormatSteadyTime(w32::steady_clock::time_point t) {
  auto ago = w32::steady_clock::now() - t;
  return FormatTimestamp(w32::system_clock::now() -
                         std::chrono::duration_cast<w32::system_clock::duration>(ago));
}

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

}  // namespace paneforge::capture_detail
