// Helpers shared by the session kinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_session.h"
#include "capture/pixel_format.h"
#include "virelith/support/timing.h"
#include "w32/clock.h"
#include "w32/d3d11.h"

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

// Takes the device's immediate context for a copy into the target into `context`. Without one,
// the copy's result: no device logs "<copier>: device is null" and gives NoDevice; no context
// logs "<copier>: <noContext>" and gives `noContextResult`.
inline std::optional<FrameCopyResult> TakeCopyContext(w32::ID3D11Device* device, const char* copier,
                                                      const char* noContext, FrameCopyResult noContextResult,
                                                      w32::ComPtr<w32::ID3D11DeviceContext>& context) {
  if (!device) {
    vlog::error("{}: device is null", copier);
    return NoDevice;
  }
  device->GetImmediateContext(context.GetAddressOf());
  if (!context) {
    vlog::error("{}: {}", copier, noContext);
    return noContextResult;
  }
  return std::nullopt;
}

}  // namespace paneforge::capture_detail
