// Control side of input injection: the journals of what SendInput inserted and of mouse_event calls,
// and short inserts.
#pragma once

#include <cstddef>
#include <vector>

#include "w32/input.h"

namespace w32::ctl::input {

struct Injected {
  INPUT input;
  std::size_t call;  // 1-based number of the SendInput call that inserted it
};

std::vector<Injected> InjectedInputs();
std::size_t SendInputCalls();
void ClearJournal();
// The next SendInput call inserts at most `inserted` events and sets `error` when it inserts fewer.
void ShortInsertNext(UINT inserted, DWORD error);

// One mouse_event call, in call order; ClearJournal clears these too.
struct MouseEvent {
  DWORD flags;
  DWORD dx;
  DWORD dy;
  DWORD data;
  ULONG_PTR extraInfo;
  POINT cursor;  // GetCursorPos at the call
};
std::vector<MouseEvent> MouseEvents();

}  // namespace w32::ctl::input
