// Between the windowing area and the painting calls.
#pragma once

#include "w32/types.h"

namespace w32::detail {

// Clears the window's pending WM_PAINT; false for a window not of this process.
bool ValidatePaint(HWND hwnd);

}  // namespace w32::detail
