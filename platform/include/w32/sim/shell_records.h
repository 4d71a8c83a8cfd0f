// The journal records of the shell area: system-parameter calls and broadcast messages.
#pragma once

#include <cstdint>

#include "w32/types.h"

namespace w32::sim {

struct SpiCall {
  UINT action = 0;
  UINT uiParam = 0;
  std::uintptr_t pvParam = 0;
  UINT winIni = 0;
};

struct ShellBroadcast {
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

}  // namespace w32::sim
