// What the launcher reads back after a run, as another program of the machine would see it.
#pragma once

#include "checks.h"
#include "machine.h"
#include "w32/ctl/driverhost_process.h"

namespace sessionsim {

void ReadBack(Checks& checks, const Machine& m, int run, w32::ctl::DriverHostProcess& host);

// What the client of a run saw (its report beside the sim root), what the watchdog and the
// cleanup tool logged, and what the virtual monitor's texture held.
void CheckRun(Checks& checks, int run, w32::DWORD client, w32::DWORD tool, const std::string& vigilorLog,
              const std::string& toolLog);
// The client's PNG files of the user's windows hold what their editor painted, pixel for pixel.
void CheckUserWindowsCaptured(Checks& checks, const Machine& m, int run, w32::DWORD client);
// The desktop app's window, read as any other program reads it, shows its mirror of the laptop panel.
void CheckDesktopMirror(Checks& checks, const Machine& m, int run);

// The driver host's journal: the client's one ENABLE_MONITOR and the run's DISABLE_MONITOR.
void CheckDriverJournal(Checks& checks, int run, w32::DWORD client, w32::DWORD tool,
                        w32::ctl::DriverHostProcess& host);

}  // namespace sessionsim
