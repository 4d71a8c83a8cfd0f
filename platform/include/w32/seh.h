// Structured exceptions: a fault raised inside a modelled system component (the layer's stand-in
// for an access violation and its kin) and the guard that catches it, as __try / __except would.
#pragma once

#include <functional>

#include "w32/types.h"

namespace w32 {

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;

// Raises the structured exception `code`; only TrySeh stops it.
[[noreturn]] void RaiseException(DWORD code, DWORD flags = 0, DWORD argc = 0, const ULONG_PTR* argv = nullptr);

// Runs body; 0 when it finished, otherwise the code of the structured exception that stopped it.
// C++ exceptions pass through.
DWORD TrySeh(const std::function<void()>& body);

}  // namespace w32
