// Control side of power settings: the lid, the console display, how fast a registration is
// answered, and counts. Failures: arm "RegisterPowerSettingNotification" through w32/ctl/inject.h.
#pragma once

#include <chrono>
#include <cstddef>

#include "w32/power.h"

namespace w32::ctl::power {

// Sets the lid (open by default) and notifies every window registered for the lid switch.
void SetLidOpen(bool open);
// 0 off, 1 on (default), 2 dimmed; notifies windows registered for the console display state.
void SetConsoleDisplayState(DWORD state);
// How long after a registration its answer arrives (0, the default: during the call).
void SetAnswerDelay(std::chrono::nanoseconds delay);
// When false, registrations get no answer at all (a machine without a lid switch).
void SetAnswerRegistrations(bool answer);
void Reset();

std::size_t Registrations();
std::size_t Unregistrations();
std::size_t ActiveRegistrations();

}  // namespace w32::ctl::power
