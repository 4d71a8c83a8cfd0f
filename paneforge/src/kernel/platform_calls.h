// The few Windows calls of the engine's life cycle, in one place.
#pragma once

#include <cstdint>

namespace paneforge::os {

// AllowSetForegroundWindow for the current process.
void AllowForegroundForThisProcess();
// Per-monitor DPI awareness, version 2, for the process.
void SetPerMonitorV2DpiAwareness();
// The modal error box: no owner, MB_ICONERROR | MB_TOPMOST; returns when closed.
void ShowErrorBox(const char16_t* text, const char16_t* caption);
// SetThreadDescription on the calling thread.
void NameThisThread(const char16_t* name);
std::uint32_t CurrentThreadId();

}  // namespace paneforge::os
