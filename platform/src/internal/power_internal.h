// Shared between the power area and its control side.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "w32/types.h"

namespace w32::detail::power {

void SetValue(const GUID& setting, DWORD value);
void DeliverRecord(const GUID& setting, const std::vector<unsigned char>& data);
void PowerEvent(WPARAM code);
void SessionEvent(WPARAM code);
std::size_t ActiveSuspendResume();
std::size_t ActiveSessions();
void SetAnswerDelay(std::chrono::nanoseconds delay);
void SetAnswer(bool answer);
void Reset();
std::size_t Registrations();
std::size_t Unregistrations();
std::size_t Active();

}  // namespace w32::detail::power
