#include "w32/ctl/power.h"

#include "../internal/power_internal.h"

namespace w32::ctl::power {

void SetLidOpen(bool open) { detail::power::SetValue(GUID_LIDSWITCH_STATE_CHANGE, open ? 1u : 0u); }
void SetConsoleDisplayState(DWORD state) { detail::power::SetValue(GUID_CONSOLE_DISPLAY_STATE, state); }
void SetAnswerDelay(std::chrono::nanoseconds delay) { detail::power::SetAnswerDelay(delay); }
void SetAnswerRegistrations(bool answer) { detail::power::SetAnswer(answer); }
void Reset() { detail::power::Reset(); }
std::size_t Registrations() { return detail::power::Registrations(); }
std::size_t Unregistrations() { return detail::power::Unregistrations(); }
std::size_t ActiveRegistrations() { return detail::power::Active(); }

}  // namespace w32::ctl::power
