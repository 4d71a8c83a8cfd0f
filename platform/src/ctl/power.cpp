#include "w32/ctl/power.h"

#include "../internal/display_broadcast.h"
#include "../internal/power_internal.h"
#include "w32/display.h"
#include "w32/process.h"
#include "w32/window.h"

namespace w32::ctl::power {

void SetLidOpen(bool open) { detail::power::SetValue(GUID_LIDSWITCH_STATE_CHANGE, open ? 1u : 0u); }
void SetConsoleDisplayState(DWORD state) { detail::power::SetValue(GUID_CONSOLE_DISPLAY_STATE, state); }
void SetSessionDisplayStatus(DWORD state) { detail::power::SetValue(GUID_SESSION_DISPLAY_STATUS, state); }
void DeliverSettingRecord(const GUID& setting, const std::vector<unsigned char>& data) {
  detail::power::DeliverRecord(setting, data);
}
void Suspend() { detail::power::PowerEvent(PBT_APMSUSPEND); }
void Resume(const std::vector<WPARAM>& codes) {
  for (WPARAM code : codes) detail::power::PowerEvent(code);
}
void Lock() { detail::power::SessionEvent(WTS_SESSION_LOCK); }
void Unlock() { detail::power::SessionEvent(WTS_SESSION_UNLOCK); }

namespace {

void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
  for (HWND w : detail::OwnTopLevelWindows()) PostMessageW(w, message, wParam, lParam);
}

}  // namespace

void BroadcastTimeChange() { Broadcast(WM_TIMECHANGE, 0, 0); }
void BroadcastDisplayChange() {
  const auto cx = static_cast<WORD>(GetSystemMetrics(SM_CXSCREEN));
  const auto cy = static_cast<WORD>(GetSystemMetrics(SM_CYSCREEN));
  const LPARAM size = static_cast<LPARAM>((static_cast<DWORD>(cy) << 16) | cx);
  Broadcast(WM_DISPLAYCHANGE, 32, size);
}

void SetAnswerDelay(std::chrono::nanoseconds delay) { detail::power::SetAnswerDelay(delay); }
void SetAnswerRegistrations(bool answer) { detail::power::SetAnswer(answer); }
void Reset() { detail::power::Reset(); }
std::size_t Registrations() { return detail::power::Registrations(); }
std::size_t Unregistrations() { return detail::power::Unregistrations(); }
std::size_t ActiveRegistrations() { return detail::power::Active(); }
std::size_t ActiveSuspendResumeRegistrations() { return detail::power::ActiveSuspendResume(); }
std::size_t ActiveSessionRegistrations() { return detail::power::ActiveSessions(); }

}  // namespace w32::ctl::power
