#include "kernel/platform_calls.h"

#include "w32/process.h"
#include "w32/window.h"

using namespace w32;

namespace paneforge::os {

void AllowForegroundForThisProcess() { AllowSetForegroundWindow(GetCurrentProcessId()); }

void SetPerMonitorV2DpiAwareness() { SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); }

}  // namespace paneforge::os
