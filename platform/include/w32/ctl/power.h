// Control side of power and session notifications: the lid, the console and session display
// states, suspend and resume, lock and unlock, the time-change and display-change broadcasts, how
// fast a registration is answered, and counts. Failures: arm "RegisterPowerSettingNotification",
// "RegisterSuspendResumeNotification" or "WTSRegisterSessionNotification" through w32/ctl/inject.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "w32/power.h"

namespace w32::ctl::power {

// Sets the lid (open by default) and notifies every window registered for the lid switch.
void SetLidOpen(bool open);
// 0 off, 1 on (default), 2 dimmed; notifies windows registered for the console display state.
void SetConsoleDisplayState(DWORD state);
// The same for GUID_SESSION_DISPLAY_STATUS.
void SetSessionDisplayStatus(DWORD state);
// A raw record for the setting to every window registered for it, with exactly these data bytes
// (so with any DataLength); the stored value does not change.
void DeliverSettingRecord(const GUID& setting, const std::vector<unsigned char>& data);
// PBT_APMSUSPEND, or each given resume code in order, to the suspend/resume registrations.
void Suspend();
void Resume(const std::vector<WPARAM>& codes);
// WM_WTSSESSION_CHANGE with WTS_SESSION_LOCK / WTS_SESSION_UNLOCK to the session registrations.
void Lock();
void Unlock();
// WM_TIMECHANGE / WM_DISPLAYCHANGE (wParam 32, lParam the primary size) posted to every top-level
// window of this process, as Windows broadcasts them.
void BroadcastTimeChange();
void BroadcastDisplayChange();
// How long after a registration its answer arrives (0, the default: during the call).
void SetAnswerDelay(std::chrono::nanoseconds delay);
// When false, registrations get no answer at all (a machine without a lid switch).
void SetAnswerRegistrations(bool answer);
void Reset();

std::size_t Registrations();
std::size_t Unregistrations();
std::size_t ActiveRegistrations();
std::size_t ActiveSuspendResumeRegistrations();
std::size_t ActiveSessionRegistrations();

}  // namespace w32::ctl::power
