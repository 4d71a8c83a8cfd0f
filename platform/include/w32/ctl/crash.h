// Control side of DbgHelp and the exception filter: scripted stacks per thread, and faults raised
// into the installed filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/dbghelp.h"

namespace w32::ctl {

struct Crash {
  struct Frame {
    DWORD64 address = 0;
    std::string module;  // empty: the address lies in no known module
    DWORD64 base = 0;
    std::string symbol;  // empty: no symbol
    DWORD64 displacement = 0;
    std::string file;    // empty: no line information
    DWORD line = 0;
  };
  // The stack StackWalk64 reports for that thread, innermost first; the last frame ends the walk.
  static void scriptStack(DWORD threadId, std::vector<Frame> frames);
  // Calls the installed filter on this thread with synthetic pointers (Rip = address, this thread's
  // context) and returns its answer; EXCEPTION_CONTINUE_SEARCH when no filter is installed.
  static LONG raise(DWORD code, DWORD64 address);
  static LPTOP_LEVEL_EXCEPTION_FILTER filter();
  static std::size_t symInitializeCalls();
  // Scripts, filter and symbol-handler state back to a fresh process.
  static void reset();
};

}  // namespace w32::ctl
