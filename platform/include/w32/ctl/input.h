// Control side of input: the journals of SendInput and mouse_event and of what reached Windows past
// the low-level hooks, short inserts, the user's keyboard and mouse, the hook time-out, raw-input
// read-backs, the cursor's display counter and the input desktop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "w32/input.h"
#include "w32/window.h"
#include "w32/sim/input_records.h"

namespace w32::ctl::input {

using Injected = sim::input::Injected;

using Delivered = sim::input::Delivered;

std::vector<Injected> InjectedInputs();
std::vector<Delivered> DeliveredInputs();
std::size_t SendInputCalls();
// Clears the journals, a pending short insert and a pending raw-input misreport.
void ClearJournal();
// The next SendInput call inserts at most `inserted` events and sets `error` when it inserts fewer.
void ShortInsertNext(UINT inserted, DWORD error);

using MouseEvent = sim::input::MouseEvent;
std::vector<MouseEvent> MouseEvents();

// The user presses or releases a key: through the keyboard hooks (synchronously, each within the
// hook time-out); true when it reached Windows.
bool UserKey(DWORD vk, DWORD scan, bool down, bool extended = false);
// The mouse reports a packet: raw input to the registered window, then the mouse hooks; what no
// hook swallows moves the cursor or clicks.
void UserMouse(const RAWMOUSE& raw);
// How long a low-level hook may take before Windows passes the event on (default 1,000 ms).
void SetHookTimeout(std::chrono::milliseconds timeout);
std::size_t HookCount(int idHook);
// The window raw mouse input goes to, if one is registered.
std::optional<HWND> RawInputTarget();
// The next GetRawInputData read answers `bytes` as the size it read.
void MisreportNextRawInput(UINT bytes);

// The input desktop switches (secure: the credential / elevation prompt desktop; false: an ordinary
// one); WinEvent hooks get EVENT_SYSTEM_DESKTOPSWITCH either way.
void SwitchDesktop(bool secure);
bool SecureDesktop();
std::size_t OpenDesktops();  // OpenInputDesktop handles not closed yet

// The asynchronous key state GetAsyncKeyState reads: a key held down without an event (a key the
// user holds when the program starts). Key events that reach Windows update it too.
void SetKeyDown(DWORD vk, bool down);
std::vector<DWORD> KeysDown();  // ascending

int CursorCount();  // ShowCursor's display counter (shown at 0 or more)
void SetCursorCount(int count);

// Any WinEvent, as another program would raise it.
void RaiseWinEvent(DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD eventThread);

}  // namespace w32::ctl::input
