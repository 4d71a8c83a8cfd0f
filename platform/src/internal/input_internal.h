// Shared between the input area and its control side.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "w32/ctl/input.h"

namespace w32::detail::input {

std::vector<ctl::input::Injected> Journal();
std::size_t Calls();
void Clear();
void SetShortInsert(UINT inserted, DWORD error);
std::vector<ctl::input::MouseEvent> MouseEvents();

}  // namespace w32::detail::input
