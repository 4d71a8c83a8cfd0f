// Shared between the input area and its control side.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "w32/sim/input_records.h"

namespace w32::detail::input {

std::vector<sim::input::Injected> Journal();
std::vector<sim::input::Delivered> Delivered();
std::size_t Calls();
void Clear();
void SetShortInsert(UINT inserted, DWORD error);
std::vector<sim::input::MouseEvent> MouseEvents();
bool UserKey(DWORD vk, DWORD scan, bool down, bool extended);
void UserMouse(const RAWMOUSE& raw);
void SetHookTimeout(std::chrono::milliseconds timeout);
std::size_t HookCount(int idHook);
std::optional<HWND> RawInputTarget();
void MisreportNextRawInput(UINT bytes);
void SwitchDesktop(bool secure);
bool SecureDesktop();
void SetKeyDown(DWORD vk, bool down);
std::vector<DWORD> KeysDown();
int CursorCount();
void SetCursorCount(int count);
std::size_t OpenDesktops();

}  // namespace w32::detail::input
