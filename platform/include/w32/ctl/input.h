// Control side of input injection: the journal of what SendInput inserted, and short inserts.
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

}  // namespace w32::ctl::input
