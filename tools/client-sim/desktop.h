// The desktop around the client: the scenario's monitors and other programs' windows seeded into
// the stand-in machine, and what the client prints of it (the virtual monitor, the taskbars, the
// message boxes and the plug-in's own log).
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "w32/ctl/shell.h"

namespace clientsim {

void SeedDesktop(const Scenario& s);
// The message boxes the plug-in showed, from the platform's journal.
void PrintMessageBoxes();
// The plug-in's log (rur.log, moved into the session's folder): its warnings and errors.
void PrintPluginLog();
// The virtual monitor as the desktop shows it: the display device of the adapter described
// "Virelith Virtual Display" that is attached to the desktop.
void PrintVirtualMonitor(const char* when);
// The GDI name of the virtual monitor on the desktop ("" when none).
std::string VirtualMonitorGdiName();
void PrintTaskbars(const char* when, const std::vector<w32::ctl::Shell::Taskbar>& bars);

}  // namespace clientsim
