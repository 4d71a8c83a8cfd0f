#include "service.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "guard.h"
#include "launch.h"
#include "log_sink.h"
#include "pipe_server.h"
#include "virelith/support/files.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/security.h"
#include "w32/service.h"
#include "w32/sync.h"
#include "w32/token.h"

using namespace w32;

namespace vigilor {

namespace {

constexpr char16_t kParentFolder[] = u"C:\\ProgramData\\Quorvane";
constexpr char16_t kLogFile[] = u"C:\\ProgramData\\Quorvane\\Vigilor\\vigilor.log";
// SYSTEM and Administrators full, Users read; not inherited from the shared parent.
constexpr char16_t kLogFolderSddl[] = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
constexpr std::size_t kLogFileBytes = 5242880;
constexpr std::size_t kLogFiles = 3;
constexpr const char16_t* kGlassesMonitorIds[] = {u"MRG3136", u"MRG4100", u"MRG4101", u"MRG4102"};

std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::shared_ptr<VirelithChecker>> g_checker;

// The status record the service main and the control handler write.
std::mutex g_statusMutex;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
std::atomic<DWORD> g_state{SERVICE_STOPPED};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;
HCMNOTIFICATION g_notification = nullptr;

void ReportStatus(DWORD state, DWORD controls, DWORD checkpoint) {
  SERVICE_STATUS copy;
  {
    std::lock_guard<std::mutex> g(g_statusMutex);
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = controls;
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = checkpoint;
    g_status.dwWaitHint = 0;
    copy = g_status;
  }
  g_state = state;
  SetServiceStatus(g_statusHandle, &copy);
}

bool IsLink(const char16_t* path) {
  const DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The rotating sink's files: "vigilor.log", "vigilor.1.log" … "vigilor.3.log".
bool AnyLogFileIsLink() {
  if (IsLink(kLogFile)) return true;
  for (std::size_t i = 1; i <= kLogFiles; ++i) {
    const std::u16string rotated = std::u16string(kLogFolder) + u"\\vigilor." +
                                   paneforge::Utf8ToWide(std::to_string(i)) + u".log";
    if (IsLink(rotated.c_str())) return true;
  }
  return false;
}

void CreateLogFolder() {
  CreateDirectoryW(kParentFolder, nullptr);  // the shared parent keeps its own DACL
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    CreateDirectoryW(kLogFolder, nullptr);
    return;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  if (!CreateDirectoryW(kLogFolder, &sa) && GetLastError() == ERROR_ALREADY_EXISTS && !IsLink(kLogFolder)) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
      SetNamedSecurityInfoW(const_cast<LPWSTR>(kLogFolder), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
  }
  LocalFree(sd);
}

std::u16string OwnImagePath() {
  std::u16string path(32768, u'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

}  // namespace


// --- process-wide state ----------------------------------------------------------------------------

std::shared_ptr<VirelithChecker> CurrentChecker() { return g_checker.load(); }
void SetCurrentChecker(std::shared_ptr<VirelithChecker> checker) { g_checker.store(std::move(checker)); }
std::uint64_t GlassesGeneration() { return g_generation.load(); }

// --- log -------------------------------------------------------------------------------------------

void InitializeServiceLog() {
  CreateLogFolder();
  std::shared_ptr<spdlog::logger> logger;
  if (IsLink(kLogFolder) || AnyLogFileIsLink()) {
    // Never write through a link someone planted in the log folder.
    logger = std::make_shared<spdlog::logger>("Vigilor", std::make_shared<spdlog::sinks::null_sink_mt>());
  } else {
    logger = std::make_shared<spdlog::logger>("Vigilor",
                                              std::make_shared<RotatingLogSink>(kLogFile, kLogFileBytes, kLogFiles));
  }
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::drop("Vigilor");
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::info("Starting");
}

// --- install / uninstall ---------------------------------------------------------------------------

void ReportNoServiceManager() { spdlog::error("no scmanager. Are you an admin?"); }

bool InstallService() {
  spdlog::info("Installing service");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    ReportNoServiceManager();
    return false;
  }
  const std::u16string binary = u"\"" + OwnImagePath() + u"\"";
  SC_HANDLE service = CreateServiceW(manager, kServiceName, u"Virelith Watchdog Service", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    spdlog::error("no service: {}", GetLastError());
    CloseServiceHandle(manager);
    return false;
  }
  std::u16string description = u"Monitors the Virelith application.";
  SERVICE_DESCRIPTIONW info{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info))
    spdlog::warn("Warning: could not set the description: {}", GetLastError());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return true;
}

int UninstallService() {
  spdlog::info("Uninstalling service");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    ReportNoServiceManager();
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, kServiceName, DELETE | SERVICE_STOP);
  if (!service) {
    spdlog::error("no service: {}", GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);  // a stopped service stays as it is
  int code = 0;
  // A service already marked for deletion is as good as removed: a second uninstall succeeds.
  if (!DeleteService(service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    spdlog::error("DeleteService failed: {}", GetLastError());
    code = 1;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return code;
}

// --- the service -----------------------------------------------------------------------------------

void SendPipeMessage(const std::string& text) {
  HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    spdlog::warn("Could not connect to pipe");
    return;
  }
  DWORD written = 0;
  if (WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    spdlog::debug("Message sent: {}", text);
  else
    spdlog::debug("Message failed: {}", GetLastError());
  CloseHandle(pipe);
}

void EnablePrivilege(const char16_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
  CloseHandle(token);
}

void ServiceCtrlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP || g_state.load() != SERVICE_RUNNING) return;
  SendPipeMessage(kStopMessage);
  ReportStatus(SERVICE_STOP_PENDING, 0, 4);
  SetEvent(g_stopEvent);
}

void MaybeAutoLaunchVirelith(std::uint64_t generation) {
  if (g_generation.load() != generation) {
    spdlog::debug("MaybeAutoLaunchVirelith: newer VIdor event occurred, skipping");
    return;
  }
  if (!ReadSettingsKey("autoRunOnGlasses")) {
    spdlog::debug("MaybeAutoLaunchVirelith: autoRunOnGlasses disabled, skipping");
    return;
  }
  if (FindVirelithProcess().th32ProcessID != 0) {
    auto checker = CurrentChecker();
    if (checker && (checker->quitting || checker->pendingCleanClose)) {
      const std::string trigger = checker->QuitTrigger();
      if (trigger == "GlassesDisconnected") {
        spdlog::info("MaybeAutoLaunchVirelith: Virelith is quitting (trigger={}), deferring auto-launch until it exits",
                     trigger);
        checker->pendingAutoLaunch = true;
      } else {
        spdlog::info(
            "MaybeAutoLaunchVirelith: Virelith is quitting (trigger='{}'); connect event is VDD-teardown "
            "re-enumeration, not a user reconnect \u2014 skipping auto-launch",
            trigger);
      }
      return;
    }
    spdlog::info("MaybeAutoLaunchVirelith: Virelith already running (healthy), skipping");
    return;
  }
  spdlog::info("MaybeAutoLaunchVirelith: launching Virelith with -autorun");
  if (!LaunchVirelith({"-autorun"})) spdlog::error("MaybeAutoLaunchVirelith: launch failed");
}

DWORD DeviceNotificationCallback(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, CM_NOTIFY_EVENT_DATA* eventData,
                                 DWORD) {
  try {
    const auto number = static_cast<unsigned>(action);
    spdlog::debug("[DeviceNotificationCallback] called with {}", number);
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      const std::u16string link = eventData ? std::u16string(eventData->u.DeviceInterface.SymbolicLink) : u"";
      std::string narrow;
      for (char16_t c : link) narrow.push_back(static_cast<char>(c & 0xFF));
      spdlog::debug("[DeviceNotificationCallback] Display device change detected ({}). Reloading virelith display {}",
                    number, narrow);
      bool glasses = false;
      for (const char16_t* id : kGlassesMonitorIds)
        if (link.find(id) != std::u16string::npos) glasses = true;
      if (!glasses) return ERROR_SUCCESS;
      const std::uint64_t generation = ++g_generation;
      if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
        spdlog::info("Vidor display connected (gen={}), scheduling auto-launch check in {}ms", generation,
                     kAutoLaunchDelay.count());
        TheExecutor().postDelayed([generation] { MaybeAutoLaunchVirelith(generation); });
      } else {
        spdlog::info("Vidor display disconnected (gen={})", generation);
        IntcUsbGuard(false);
        if (auto checker = CurrentChecker()) checker->pendingAutoLaunch = false;
      }
    } else if (action == CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED || action == CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED ||
               action == CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED) {
      spdlog::info("[DeviceNotificationCallback] Unsupported action {}", number);
    } else {
      spdlog::warn("[DeviceNotificationCallback] Unknown action {}", number);
    }
  } catch (const std::exception& e) {
    spdlog::error("[DeviceNotificationCallback] failed: {}", e.what());
  } catch (...) {
    spdlog::error("[DeviceNotificationCallback] failed");
  }
  return ERROR_SUCCESS;
}

void ServiceMain(DWORD, LPWSTR*) {
  g_statusHandle = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
  if (!g_statusHandle) {
    spdlog::error("RegisterServiceCtrlHandler failed.");
    return;
  }
  ReportStatus(SERVICE_START_PENDING, 0, 0);
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_stopEvent) {
    spdlog::error("CreateEvent failed.");
    ReportStatus(SERVICE_STOPPED, 0, 0);
    return;
  }
  ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
  EnablePrivilege(u"SeAssignPrimaryTokenPrivilege");
  EnablePrivilege(u"SeIncreaseQuotaPrivilege");
  EnablePrivilege(u"SeDebugPrivilege");

  if (!g_notification) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.Flags = 0;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_MONITOR;
    const CONFIGRET cr = CM_Register_Notification(&filter, nullptr, DeviceNotificationCallback, &g_notification);
    if (cr != CR_SUCCESS) {
      spdlog::error("Failed to register notification: {}", cr);
      spdlog::error("Failed to RegisterDisplayChangeHandler");
      g_notification = nullptr;
    } else {
      spdlog::debug("Registered for display change notifications.");
    }
  }

  IntcUsbGuard(true);
  auto checker = std::make_shared<VirelithChecker>();
  SetCurrentChecker(checker);
  while (WaitForSingleObject(g_stopEvent, 1000) == WAIT_TIMEOUT) {
    try {
      checker->Check();
    } catch (const std::exception& e) {
      spdlog::error("Check failed: {}", e.what());
    }
  }
  SetCurrentChecker(nullptr);
  checker.reset();
  CloseHandle(g_stopEvent);
  g_stopEvent = nullptr;
  ReportStatus(SERVICE_STOPPED, 0, 0);
}

int VigilorMain(int argc, char** argv) {
  InitializeServiceLog();
  if (argc >= 2) {
    const std::string command = argv[1];
    if (command == "install") return InstallService() ? 0 : 1;
    if (command == "uninstall") return UninstallService();
  }
  spdlog::info("Starting service");
  std::u16string name = kServiceName;
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    spdlog::error("Service failed to start: {}", error);
    // Started from a command line rather than by the Service Control Manager.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) std::fputs(kUsage, stderr);
    return 2;
  }
  spdlog::info("Service started successfully.");
  return 0;
}

}  // namespace vigilor
