// The process's unhandled-exception filter as the plug-in installs it.
#pragma once

#include "w32/dbghelp.h"

namespace paneforge {

// Writes the crash files, then finalises the engine unless that would wait on the plug-in lock
// held by the faulting thread, or on a holder that does not let go within 2 s. Always 1.
w32::LONG PluginExceptionFilter(w32::EXCEPTION_POINTERS* pointers);

}  // namespace paneforge
