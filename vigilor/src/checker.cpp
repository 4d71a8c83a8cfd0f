#include "checker.h"

#include <spdlog/spdlog.h>

#include "guard.h"
#include "launch.h"
#include "virelith/support/files.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/files.h"
#include "w32/module.h"

using namespace w32;

namespace vigilor {

namespace {

constexpr char kConfigurationKey[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Configuration";
constexpr char kConnectivityKey[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Connectivity";
constexpr char kVirtualMonitorId[] = "LNX00000";
constexpr ULONGLONG kGuardSpacingMs = 30000;

// The tick of the last guard pass started by Check (0: none yet).
ULONGLONG g_lastGuardTick = 0;

const char* Bool(bool b) { return b ? "true" : "false"; }

bool IsCleanStage(const std::string& stage) { return stage == "PF_FINALIZE" || stage == "QUITTING"; }

}  // namespace

int StageTimeoutSeconds(const std::string& stage) {
  if (stage == "PRE_QUIT") return 5;
  if (stage == "XR_CLEANUP") return 8;
  if (stage == "APP_QUIT") return 10;
  if (stage == "PF_TEARDOWN") return 15;
  if (stage == "PF_FINALIZE") return 8;
  return 15;
}

std::vector<std::string> SplitRestartArgs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    std::string arg;
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        arg += text[i++];
      }
      if (i < text.size()) ++i;  // the closing quote
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) arg += text[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

VirelithChecker::VirelithChecker(bool startPipe) : pipe(*this) {
  spdlog::info("named pipe");
  if (startPipe) pipe.Start();
}

VirelithChecker::~VirelithChecker() { pipe.Stop(); }

std::string VirelithChecker::QuitTrigger() {
  std::lock_guard<std::mutex> g(stateMutex);
  return quitTrigger;
}

void VirelithChecker::Check() {
  const ULONGLONG now = GetTickCount64();
  if (g_lastGuardTick == 0 || now - g_lastGuardTick >= kGuardSpacingMs) {
    g_lastGuardTick = now;
    IntcUsbGuard(false);
  }

  const PROCESSENTRY32W found = FindVirelithProcess();
  const DWORD foundPid = found.th32ProcessID;

  if ((pendingCleanClose || quitting) && !isRestarting && isRunning && foundPid != 0) {
    std::string stage;
    std::string trigger;
    steady_clock::time_point since;
    {
      std::lock_guard<std::mutex> g(stateMutex);
      stage = lastStage;
      since = lastStageTime;
      trigger = quitTrigger;
    }
    if (!stage.empty() && trigger != "GlassesNotConnectedAtStartup") {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - since).count();
      const int timeout = StageTimeoutSeconds(stage);
      if (elapsed > timeout) {
        spdlog::warn("Shutdown stage '{}' stalled for {}s (timeout: {}s). Running full cleanup.", stage, elapsed,
                     timeout);
        pendingCleanClose = false;
        isRequestedClose = true;
        CleanUp(std::to_string(monitoredPid.load()), IsCleanStage(stage), MinimizeAllFor());
        std::lock_guard<std::mutex> g(stateMutex);
        lastStage.clear();
        return;
      }
    }
  }

  const bool running = foundPid != 0;
  if (running == isRunning) return;
  isRunning = running;

  if (running) {
    spdlog::info("Target application started (PID {})", foundPid);
    monitoredPid = foundPid;
    executablePath = GetProcessExePath(foundPid);
    isRequestedClose = false;
    isRestarting = false;
    pendingCleanClose = false;
    quitting = false;
    std::lock_guard<std::mutex> g(stateMutex);
    lastStage.clear();
    quitTrigger.clear();
    return;
  }

  std::string stage;
  {
    std::lock_guard<std::mutex> g(stateMutex);
    stage = lastStage;
  }
  const bool restarting = isRestarting.load();
  spdlog::info(
      "Target application exited (last PID {}, isRestarting={}, isRequestedClose={}, pendingCleanClose={}, "
      "lastStage={})",
      monitoredPid.load(), Bool(restarting), Bool(isRequestedClose), Bool(pendingCleanClose), stage);
  if (restarting) {
    spdlog::info("Restart pending, process exited, launching new instance");
    LaunchRestart();
  } else if (pendingCleanClose) {
    const bool cleanClose = IsCleanStage(stage);
    const bool minimizeAll = MinimizeAllFor();
    spdlog::info("Staged shutdown completed (lastStage={}, vdDone={}, minimizeAll={})", stage, Bool(cleanClose),
                 Bool(minimizeAll));
    isRequestedClose = true;
    CleanUp(std::to_string(monitoredPid.load()), cleanClose, minimizeAll);
    pendingCleanClose = false;
    std::lock_guard<std::mutex> g(stateMutex);
    lastStage.clear();
  } else if (isRequestedClose) {
    spdlog::info("Requested close, skipping cleanup");
  } else {
    spdlog::info("Running cleanup for unclean exit (PID {})", monitoredPid.load());
    CleanUp(std::to_string(monitoredPid.load()), false, false);
  }

  if (!restarting && pendingAutoLaunch.exchange(false)) {
    if (ReadSettingsKey("autoRunOnGlasses")) {
      spdlog::info("Check: pending auto-launch, launching Virelith -autorun");
      LaunchVirelith({"-autorun"});
    } else {
      spdlog::info("Check: pending auto-launch but autorun disabled, skipping");
    }
  }
  monitoredPid = 0;
  executablePath.clear();
}

bool VirelithChecker::CleanUp(const std::string& pidText, bool cleanClose, bool minimizeAll) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  spdlog::info("CleanUp called: pid={}, cleanClose={}, minimizeAll={}", pidText, Bool(cleanClose), Bool(minimizeAll));
  if (cleanClose) isRequestedClose = true;
  std::vector<std::string> args{"-pid", pidText};
  if (cleanClose) args.push_back("-cleanClose");
  if (minimizeAll) args.push_back("-minimizeAll");
  RunZelmorWarden(executablePath, args);
  if (DeleteRegistrySubkeysContaining(kConfigurationKey, kVirtualMonitorId) != -1)
    DeleteRegistrySubkeysContaining(kConnectivityKey, kVirtualMonitorId);
  return true;
}

bool VirelithChecker::RestartVirelith(std::uint32_t pid, const std::string& exePath, const std::string& args) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  const std::uint32_t monitored = monitoredPid.load();
  if (monitored == 0) {
    spdlog::error("RestartVirelith rejected: no monitored Virelith process");
    return false;
  }
  if (pid != monitored) {
    spdlog::error("RestartVirelith rejected: PID {} does not match monitored PID {}", pid, monitored);
    return false;
  }
  const std::string actual = paneforge::WideToUtf8(GetProcessExePath(pid));
  if (actual.empty()) {
    spdlog::error("RestartVirelith rejected: could not resolve exe path for PID {}", pid);
    return false;
  }
  if (exePath != actual) spdlog::warn("RestartVirelith: client ExePath '{}' differs from actual '{}'", exePath, actual);
  spdlog::info("Restart requested from PID {}: {}", pid, actual);
  isRestarting = true;
  restartExePath = actual;
  restartArgs = args;
  return true;
}

void VirelithChecker::LaunchRestart() {
  bool launched = false;
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    if (restartExePath.empty()) {
      spdlog::error("Restart requested but no exe path stored");
      isRestarting = false;
      return;
    }
    spdlog::info("Waiting 100ms for process cleanup before restart");
    w32::Sleep(100);
    spdlog::info("Launching: {} {}", restartExePath, restartArgs);
    launched = RunAsConsoleUser(restartExePath, SplitRestartArgs(restartArgs), 0);
    if (launched)
      spdlog::info("Restart launched successfully");
    else
      spdlog::error("Failed to launch restart, running cleanup instead");
    isRestarting = false;
    restartExePath.clear();
    restartArgs.clear();
  }
  if (!launched) CleanUp(std::to_string(monitoredPid.load()), false, false);
}

bool VirelithChecker::CycleGlassesUSB() {
  spdlog::info("[CycleGlassesUSB] Starting display-level cycle for VIdor glasses");
  char16_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  std::u16string folder(self, length);
  if (const auto slash = folder.find_last_of(u"\\/"); slash != std::u16string::npos) folder.resize(slash);
  const std::string helper = paneforge::WideToUtf8(paneforge::JoinPath(folder, u"Wendrax.exe"));
  const DWORD attributes = GetFileAttributesW(paneforge::Utf8ToWide(helper).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    spdlog::error("[CycleGlassesUSB] Helper not found: {}", helper);
    return false;
  }
  spdlog::info("[CycleGlassesUSB] Launching display cycle helper: {}", helper);
  const bool ok = RunAsConsoleUser(helper, {"--cycle-display"}, 15000);
  if (ok)
    spdlog::info("[CycleGlassesUSB] Display cycle helper completed");
  else
    spdlog::error("[CycleGlassesUSB] Display cycle helper failed");
  return ok;
}

void VirelithChecker::SetPendingCleanClose(const std::string& pidText, const std::string& trigger) {
  spdlog::info("SetPendingCleanClose: pid={}, quitTrigger={}", pidText, trigger);
  if (trigger == "GlassesNotConnectedAtStartup") {
    spdlog::info("Quit trigger '{}' requires no system cleanup \u2014 skipping ZelmorWarden entirely", trigger);
    isRequestedClose = true;
    pendingCleanClose = false;
    std::lock_guard<std::mutex> g(stateMutex);
    quitTrigger = trigger;
    lastStage.clear();
    return;
  }
  pendingCleanClose = true;
  isRequestedClose = true;
  std::lock_guard<std::mutex> g(stateMutex);
  lastStageTime = steady_clock::now();
  if (lastStage.empty()) lastStage = "CLOSING_RECEIVED";
  quitTrigger = trigger;
}

void VirelithChecker::NotifyShutdownStarting(const std::string& trigger) {
  spdlog::info("NotifyShutdownStarting: trigger={}", trigger);
  {
    std::lock_guard<std::mutex> g(stateMutex);
    quitTrigger = trigger;
    lastStageTime = steady_clock::now();
    if (lastStage.empty()) lastStage = "SHUTDOWN_STARTING";
  }
  quitting = true;
}

void VirelithChecker::ShutdownProgress(std::uint32_t pid, const std::string& stage) {
  const std::uint32_t monitored = monitoredPid.load();
  if (monitored != 0 && monitored != pid) {
    spdlog::warn("ShutdownProgress from PID {} but monitoring PID {}, ignoring", pid, monitored);
    return;
  }
  std::lock_guard<std::mutex> g(stateMutex);
  spdlog::info("ShutdownProgress: stage={} (previous={})", stage, lastStage);
  lastStage = stage;
  lastStageTime = steady_clock::now();
}

bool VirelithChecker::MinimizeAllFor() {
  const std::string trigger = QuitTrigger();
  if (trigger == "Suspend") return true;
  if (trigger == "GlassesDisconnected") return ReadSettingsKey("minimizedWindowsOnQuit");
  return false;
}

}  // namespace vigilor
