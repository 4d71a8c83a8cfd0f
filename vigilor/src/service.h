// The service shell: install and uninstall, the service's main and control handler, the glasses
// monitor's notifications with the delayed auto-launch, and the service's log.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "checker.h"
#include "executor.h"
#include "w32/cfgmgr_notify.h"
#include "w32/clock.h"
#include "w32/types.h"

namespace vigilor {

inline constexpr char16_t kServiceName[] = u"Vigilor";
inline constexpr char16_t kLogFolder[] = u"C:\\ProgramData\\Quorvane\\Vigilor";
inline constexpr char kStopMessage[] = R"({"Name": "Stop"})";
// Written to standard error when the program was started from a command line without a command.
inline constexpr char kUsage[] =
    "Usage: Vigilor [install | uninstall]\n"
    "  install    installs the Vigilor service; exit code 0, or 1 when it fails\n"
    "  uninstall  stops and removes the service; exit code 0 (also when it is already marked for deletion),\n"
    "             or 1 when it fails\n"
    "Without a command the program is the service and runs only under the Service Control Manager\n"
    "(exit code 0 after the service stopped, 2 when it was not started by it).\n";

Executor& TheExecutor();

// The supervisor slot and the glasses event generation (process-wide).
std::shared_ptr<VirelithChecker> CurrentChecker();
void SetCurrentChecker(std::shared_ptr<VirelithChecker> checker);
std::uint64_t GlassesGeneration();

// Creates (or re-protects) the log folder and makes the rotating "Vigilor" logger the default; no
// file is written when the folder or a log file is a link, and a link planted later is never
// followed (each file is opened without following links, at start and at every rotation).
void InitializeServiceLog();

bool InstallService();
// Exit code of "uninstall".
int UninstallService();
void ReportNoServiceManager();
void ServiceMain(w32::DWORD argc, w32::LPWSTR* argv);
void ServiceCtrlHandler(w32::DWORD control);
void SendPipeMessage(const std::string& text);
void EnablePrivilege(const char16_t* name);
w32::DWORD DeviceNotificationCallback(w32::HCMNOTIFICATION notification, w32::PVOID context,
                                      w32::CM_NOTIFY_ACTION action, w32::CM_NOTIFY_EVENT_DATA* eventData,
                                      w32::DWORD eventDataSize);
void MaybeAutoLaunchVirelith(std::uint64_t generation);

// The program: "install", "uninstall", else the service dispatcher. Its exit code.
int VigilorMain(int argc, char** argv);

}  // namespace vigilor
