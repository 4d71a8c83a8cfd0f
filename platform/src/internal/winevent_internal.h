// Between the WinEvent hooks, the areas that raise events and the control side.
#pragma once

#include <cstddef>

#include "w32/window.h"

namespace w32::detail::winevent {

// Queues the event to every hook whose range holds it, on the hook's thread.
void Raise(DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD eventThread);
std::size_t HookCount();

}  // namespace w32::detail::winevent
