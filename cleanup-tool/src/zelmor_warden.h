// ZelmorWarden: puts the user's desktop back in order after a session of the client, cleanly
// ended or crashed. It links the window engine and calls its operations in its own process
// through the engine's public headers (paneforge/…); no engine object is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "paneforge/desktop_layout.h"
#include "virelith/support/timing.h"
#include "w32/clock.h"
#include "w32/process.h"
#include "w32/types.h"

namespace zelmor {

struct ZelmorWardenOptions {
  w32::PROCESSENTRY32W target{};  // the client; process id 0 means none
  bool windowRestore = true;
  bool toggleRefreshRate = false;
  bool scaleCursor = false;
  bool cleanClose = false;  // the client reported a clean close
  bool minimizeAll = false;
  bool lookupFailed = false;  // a look-up of the target threw: the run fails
};

// Written to standard error when the command line holds an argument the tool does not know.
inline constexpr char kUsage[] =
    "Usage: ZelmorWarden [-pid <id>] [-cleanClose] [-minimizeAll] [-noWindowRestore]\n"
    "       ZelmorWarden -toggleRefreshRate | -scaleCursor\n"
    "  -pid <id>           the client's process, ended when it still runs (else found by name)\n"
    "  -cleanClose         the client closed cleanly: the virtual monitor is taken down only\n"
    "                      where the client's own teardown of it did not finish\n"
    "  -minimizeAll        the windows of before the session come back minimized\n"
    "  -noWindowRestore    the windows of before the session are left as they are\n"
    "  -toggleRefreshRate  only toggles the glasses' refresh rate (refused while the client runs)\n"
    "  -scaleCursor        only sets the session's cursor size\n"
    "Exit code: 0 when everything held; 1 when the command line cannot be split, the refresh-rate\n"
    "toggle is refused, or a step of the cleanup failed (every later step has still run; the\n"
    "watchdog does not look at the code).\n";

// Splits the command line by the shell's rules (the program is skipped) and parses it; a target
// not found by "-pid" (or not the client) is looked up by name. Nothing when the line cannot be
// split ("Unable to parse command line" is logged).
std::optional<ZelmorWardenOptions> ParseZelmorWardenOptions(const char16_t* commandLine);

// The whole run for one command line; the process's exit code (1 also when a step of the cleanup
// failed).
int ZelmorWardenMain(const char16_t* commandLine);

// Logs "[PERF] <label> -> started" and, when it goes, "... -> completed in <ms>ms".
class PerfScope {
 public:
  explicit PerfScope(const char* label);

 private:
  paneforge::ScopedTimer timer_;
};

void InitZelmorLogging();
std::u16string GetZelmorLogsFolder();
void SetZelmorLogLevel(const std::shared_ptr<spdlog::logger>& logger);

// --- Processes --------------------------------------------------------------------------------------
w32::PROCESSENTRY32W FindProcessById(w32::DWORD processId);
void KillProcess(w32::DWORD processId, bool graceful);
void KillProcessMatching(const std::function<bool(const w32::PROCESSENTRY32W&)>& predicate);
// False when it threw (logged).
bool KillProcessByName(const std::u16string& executableName);
void KillSystemUIApps();
bool IsKillableSystemUIApp(const w32::PROCESSENTRY32W& entry);
std::optional<std::u16string> GetProcessCommandLine(w32::HANDLE process);

// --- The desktop ------------------------------------------------------------------------------------
void ReleaseStickyKeys();
// False when the monitor's deactivation failed (logged); the turn-off still ran. `arrangingBack`:
// window arranging comes back on even when no virtual monitor is left (a clean close's teardown
// switches it on); otherwise only as the monitor's detach does.
bool FinalizeDisplays(bool arrangingBack = false);
bool IsVirtualDisplayActive();
// The virtual monitor connected to its driver, on the desktop or not: it has not been turned off.
bool IsVirtualDisplayConnected();
// Window arranging left switched off ("WindowArrangementActive" is "0"), as a session switches it.
bool IsWindowArrangingOff();

// What a teardown of the virtual monitor that did not finish leaves behind, each a step that
// FinalizeDisplays does: the monitor's path on the desktop, the monitor not turned off, window
// arranging still off.
struct VirtualDisplayLeftovers {
  bool active = false;
  bool connected = false;
  bool arrangingOff = false;
  bool Any() const { return active || connected || arrangingOff; }
};
VirtualDisplayLeftovers FindVirtualDisplayLeftovers();
void ClearDumpFiles(const std::u16string& folder);

// --- The monitors after the teardown, then the pre-session layout ---------------------------------
using TopologySnapshot = std::vector<paneforge::MonitorInfo>;
void WaitForMonitorTopologyToSettle();
bool TopologyHasVirtualDisplay(const TopologySnapshot& snapshot);
bool TopologyEquals(const TopologySnapshot& a, const TopologySnapshot& b);
void LogMonitorTopology(const char* label, const TopologySnapshot& snapshot);
// False when the wait for the topology failed (logged); the restore still ran.
bool RestoreLayoutAfterTopologySettles(bool minimize);

// --- The restores, each run on its own thread ----------------------------------------------------
bool BrightnessRestoreTask();
bool WindowsSettingRestoreTask();
bool TouchpadGestureRestoreTask();

// Every step runs whatever the others do; true when none failed.
bool VirelithCleanup(const w32::PROCESSENTRY32W& target, bool windowRestore, bool cleanClose, bool minimizeAll);

}  // namespace zelmor
