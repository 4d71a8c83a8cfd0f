// The journal records of the input area: what SendInput inserted, what reached Windows past the
// hooks, and each mouse_event call.
#pragma once

#include <cstddef>

#include "w32/input.h"
#include "w32/window.h"

namespace w32::sim::input {

struct Injected {
  INPUT input;
  std::size_t call;  // 1-based number of the SendInput call that inserted it
};

// One message that no hook swallowed (key or mouse; the other record is zero).
struct Delivered {
  bool keyboard;
  UINT message;  // WM_KEYDOWN … / WM_MOUSEMOVE …
  KBDLLHOOKSTRUCT key;
  MSLLHOOKSTRUCT mouse;
};

// One mouse_event call, in call order; ClearJournal clears these too.
struct MouseEvent {
  DWORD flags;
  DWORD dx;
  DWORD dy;
  DWORD data;
  ULONG_PTR extraInfo;
  POINT cursor;  // GetCursorPos at the call
};

}  // namespace w32::sim::input
