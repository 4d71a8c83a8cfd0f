// Shared between DbgHelp, the thread area and the crash control side.
#pragma once

#include <string>
#include <vector>

#include "w32/dbghelp.h"

namespace w32::detail::crash {

struct Frame {
  DWORD64 address = 0;
  std::string module;
  DWORD64 base = 0;
  std::string symbol;
  DWORD64 displacement = 0;
  std::string file;
  DWORD line = 0;
};

void ScriptStack(DWORD tid, std::vector<Frame> frames);
// The instruction and stack pointer a context of that thread starts from.
void FillContext(DWORD tid, CONTEXT& context);
LPTOP_LEVEL_EXCEPTION_FILTER Filter();
std::size_t SymInitializeCalls();
void Reset();

}  // namespace w32::detail::crash
