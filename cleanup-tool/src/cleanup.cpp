// The tool's run: logging, the command line, the three modes and the ordered cleanup steps.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <exception>
#include <set>

#include "paneforge/contracts/input.h"
#include "paneforge/desktop_state.h"
#include "paneforge/displays.h"
#include "paneforge/touchpad_settings.h"
#include "paneforge/ui_automation.h"
#include "paneforge/virtual_display.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/process.h"
#include "virelith/support/product_process.h"
#include "virelith/support/stoppable_thread.h"
#include "virelith/support/text.h"
#include "w32/cmdline.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/input.h"
#include "w32/registry.h"
#include "w32/shell.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"
#include "zelmor_warden.h"

using namespace w32;
using paneforge::HashForLog;
using paneforge::WideToUtf8;

namespace zelmor {

// --- Logging ----------------------------------------------------------------------------------------

PerfScope::PerfScope(const char* label)
    : timer_([label](std::chrono::microseconds elapsed, steady_clock::time_point) {
        spdlog::info("[PERF] {} -> completed in {}ms", label,
                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      }) {
  spdlog::info("[PERF] {} -> started", label);
}

std::u16string GetZelmorLogsFolder() { return paneforge::GetDataFolder(); }

void SetZelmorLogLevel(const std::shared_ptr<spdlog::logger>& logger) { paneforge::SetLogLevels(logger); }

// The engine's file logger under the tool's names: a truncated "zelmorWarden.log" in the data
// folder behind the 5 s duplicate filter, made the default so the linked engine code logs there.
void InitZelmorLogging() { paneforge::InitializeLogger("zelmorWarden.log", "ZelmorLog", true); }

// --- Command line -----------------------------------------------------------------------------------

namespace {

// The C library's reading of a decimal int: leading blanks and a sign, trailing text ignored.
enum class PidParse { kOk, kInvalid, kOutOfRange };
PidParse ParsePid(const std::string& text, int& pid) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return PidParse::kInvalid;
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return PidParse::kOutOfRange;
  pid = static_cast<int>(value);
  return PidParse::kOk;
}

std::u16string FileNamePart(const std::u16string& path) {
  const auto slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// A look-up of the target; one that throws finds nothing and fails the run.
PROCESSENTRY32W FindTarget(const std::function<PROCESSENTRY32W()>& lookUp, ZelmorWardenOptions& options) {
  try {
    return lookUp();
  } catch (const std::exception& e) {
    spdlog::error("Process lookup failed: {}", e.what());
  } catch (...) {
    spdlog::error("Process lookup failed");
  }
  options.lookupFailed = true;
  return PROCESSENTRY32W{};
}

}  // namespace

std::optional<ZelmorWardenOptions> ParseZelmorWardenOptions(const char16_t* commandLine) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &argc);
  if (!argv) {
    spdlog::error("Unable to parse command line");
    return std::nullopt;
  }
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);

  ZelmorWardenOptions options;
  bool unknown = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    if (arg == u"-pid" && i + 1 < args.size()) {
      const std::string value = WideToUtf8(args[++i]);
      int pid = 0;
      switch (ParsePid(value, pid)) {
        case PidParse::kInvalid:
          spdlog::error("Invalid pid: {}", value);
          continue;
        case PidParse::kOutOfRange:
          spdlog::error("Out of range: {}", value);
          continue;
        case PidParse::kOk:
          break;
      }
      options.target = FindTarget([pid] { return FindProcessById(static_cast<DWORD>(pid)); }, options);
      if (options.target.th32ProcessID == 0) spdlog::error("Process with pid {} not found", pid);
    } else if (arg == u"-noWindowRestore") {
      options.windowRestore = false;
    } else if (arg == u"-toggleRefreshRate") {
      options.toggleRefreshRate = true;
    } else if (arg == u"-scaleCursor") {
      options.scaleCursor = true;
    } else if (arg == u"-cleanClose") {
      options.cleanClose = true;
    } else if (arg == u"-minimizeAll") {
      options.minimizeAll = true;
    } else {
      spdlog::error("Unknown argument: {}", WideToUtf8(arg));
      unknown = true;
    }
  }
  if (unknown) std::fputs(kUsage, stderr);
  // A pid the watchdog saw may since belong to another program: only the client is a target.
  if (options.target.th32ProcessID != 0 && !paneforge::IsProductProcessName(options.target.szExeFile)) {
    spdlog::warn("Process with pid {} is not Virelith, not killing it", options.target.th32ProcessID);
    options.target = PROCESSENTRY32W{};
  }
  if (options.target.th32ProcessID == 0) options.target = FindTarget(paneforge::FindProductProcess, options);
  return options;
}

// --- Keys and displays ------------------------------------------------------------------------------

void ReleaseStickyKeys() {
  spdlog::info("Releasing sticky keys");
  for (int vk = 0; vk <= 255; ++vk) {
    if ((GetAsyncKeyState(vk) & 0x8000) == 0) continue;
    // Which key it was stays out of the log.
    spdlog::debug("Sending key up event for key");
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(vk);
    input.ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
  }
}

namespace {

// A path of the query `flags` to the virtual monitor (to its connected target only, when asked);
// none when the query fails.
bool HasVirtualDisplayPath(UINT32 flags, bool connectedOnly) {
  const auto infos = paneforge::GetDisplayConfigInfos(flags);
  if (!infos) return false;
  return std::any_of(infos->begin(), infos->end(), [&](const paneforge::DisplayConfigInfo& info) {
    return (!connectedOnly || info.path.targetInfo.targetAvailable) &&
           info.FriendlyName() == paneforge::kVirtualDisplayFriendlyName;
  });
}

}  // namespace

bool IsVirtualDisplayActive() { return HasVirtualDisplayPath(paneforge::kQueryActive, false); }

// Detached, the monitor keeps its inactive paths until the turn-off makes the driver remove it.
bool IsVirtualDisplayConnected() { return HasVirtualDisplayPath(paneforge::kQueryAll, true); }

// Off in the user's profile or in the running system: SnapWindows writes the one, then the other.
bool IsWindowArrangingOff() {
  char16_t value[8] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"WindowArrangementActive", RRF_RT_REG_SZ, nullptr,
                   value, &size) == ERROR_SUCCESS &&
      std::u16string_view(value) == u"0")
    return true;
  BOOL running = TRUE;
  return SystemParametersInfoW(SPI_GETWINARRANGING, 0, &running, 0) && !running;
}

VirtualDisplayLeftovers FindVirtualDisplayLeftovers() {
  return {IsVirtualDisplayActive(), IsVirtualDisplayConnected(), IsWindowArrangingOff()};
}

bool FinalizeDisplays(bool arrangingBack) {
  PerfScope scope("FinalizeDisplays");
  const auto display = paneforge::MakeVirelithDisplay("Virelith Virtual Display", paneforge::VirtualDisplayParams{});
  bool ok = true;
  if (IsVirtualDisplayActive()) {
    try {
      {
        PerfScope unvirelithify("Unvirelithify");
        // Forced: this process never configured the monitor, so it is found by its name.
        display->Unvirelithify(true);
      }
      PerfScope poll("VD detach poll");
      int counter = 20;
      while (IsVirtualDisplayActive()) {
        if (counter-- <= 0) break;
        Sleep(50);
      }
    } catch (...) {
      spdlog::error("Failed to unvirelithify display");
      ok = false;
    }
  } else {
    spdlog::info("[FinalizeDisplays] Virelith VD not in active paths; skipping Unvirelithify and detach poll");
    // A teardown that ended after the detach (the monitor still connected) left arranging off:
    // Unvirelithify switches it on. With no monitor left, arranging stays as the user has it, unless
    // the client closed cleanly, whose own teardown switches it on.
    if ((arrangingBack || IsVirtualDisplayConnected()) && IsWindowArrangingOff()) {
      spdlog::info("[FinalizeDisplays] Window arranging is still off; switching it back on");
      ok = paneforge::SnapWindows(true) && ok;
    }
  }
  PerfScope turnOff("TurnItOff");
  display->TurnItOff();
  return ok;
}

// --- Crash dumps ------------------------------------------------------------------------------------

namespace {

struct DumpCandidate {
  std::u16string path;
  std::uint64_t created = 0;  // FILETIME as one number
};

bool CompareFileTimeNewestFirst(const DumpCandidate& a, const DumpCandidate& b) { return a.created > b.created; }

void DeleteLogged(const std::u16string& path) {
  spdlog::info("Deleting file: {}", HashForLog(WideToUtf8(path)));
  if (!DeleteFileW(path.c_str()))
    spdlog::error("Failed to delete file: {}. Error: {}", HashForLog(WideToUtf8(path)),
                  paneforge::FormatNativeError(GetLastError()));
}

std::u16string ReplaceExtension(const std::u16string& path, std::u16string_view extension) {
  const auto dot = path.find_last_of(u'.');
  const auto slash = path.find_last_of(u"\\/");
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return path + std::u16string(extension);
  return path.substr(0, dot) + std::u16string(extension);
}

}  // namespace

void ClearDumpFiles(const std::u16string& folder) {
  namespace fs = std::filesystem;
  spdlog::info("Clearing core dumps and stack trace files");
  const fs::path root = NativePath(folder);
  std::set<std::u16string> stackTraces;
  std::vector<DumpCandidate> dumps;
  // Throws when the folder cannot be opened or walked; the caller gives the pruning up.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::u16string name = paneforge::Utf8ToWide(entry.path().filename().string());
    const std::u16string extension = paneforge::Utf8ToWide(entry.path().extension().string());
    const bool isStackTrace = name.size() >= 6 && name.rfind(u"crash", 0) == 0 && extension == u".log";
    std::u16string relative = paneforge::Utf8ToWide(fs::relative(entry.path(), root).generic_string());
    std::replace(relative.begin(), relative.end(), u'/', u'\\');
    const std::u16string path = paneforge::JoinPath(folder, relative);
    spdlog::debug("Inspecting file {}. Is stack trace file? {}", HashForLog(WideToUtf8(path)), isStackTrace);
    if (!entry.is_regular_file() || (extension != u".dmp" && !isStackTrace)) continue;
    if (isStackTrace) {
      spdlog::info("Adding stack trace file {} to set", HashForLog(WideToUtf8(path)));
      stackTraces.insert(path);
      continue;
    }
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) continue;
    FindClose(find);
    spdlog::info("Adding dump file {} to collection", HashForLog(WideToUtf8(path)));
    dumps.push_back({path, (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                               data.ftCreationTime.dwLowDateTime});
  }
  if (dumps.empty() && stackTraces.empty()) {
    spdlog::info("No .dmp files or stack traces found in {}", HashForLog(WideToUtf8(folder)));
    return;
  }
  std::sort(dumps.begin(), dumps.end(), CompareFileTimeNewestFirst);
  const std::size_t kept = std::min<std::size_t>(3, dumps.size());
  for (std::size_t i = kept; i < dumps.size(); ++i) DeleteLogged(dumps[i].path);
  for (std::size_t i = 0; i < kept; ++i) {
    if (stackTraces.erase(ReplaceExtension(dumps[i].path, u".log")) == 0)
      spdlog::warn("No corresponding stack trace file found for: {}", HashForLog(WideToUtf8(dumps[i].path)));
  }
  for (const auto& trace : stackTraces) DeleteLogged(trace);
  if (kept > 0) {
    std::string names;
    for (std::size_t i = kept; i-- > 0;) {
      if (!names.empty()) names += ", ";
      names += WideToUtf8(FileNamePart(dumps[i].path));
    }
    spdlog::info("Retaining the latest {} .dmp files in {}: {}", kept, HashForLog(WideToUtf8(folder)), names);
  } else {
    spdlog::info("No .dmp files found in directory {}.", HashForLog(WideToUtf8(folder)));
  }
}

// --- The restores -----------------------------------------------------------------------------------

bool BrightnessRestoreTask() {
  PerfScope scope("BrightnessRestore (async)");
  return paneforge::MakeDesktopState()->RestoreDisplayBrightness(true);
}

bool WindowsSettingRestoreTask() {
  PerfScope scope("WindowsSettingRestore (async)");
  return paneforge::MakeDesktopState()->RestoreRestoreWindowsSetting(true);
}

bool TouchpadGestureRestoreTask() {
  PerfScope scope("TouchpadGestureRestore (async)");
  // The bare operation, not the component's: its exceptions reach the task, which fails the step.
  if (!paneforge::RestoreTouchpadGestures(true)) return false;
  // A restore that put back only some values keeps the others in the backup.
  return GetFileAttributesW(paneforge::GetTouchpadBackupPath().c_str()) == INVALID_FILE_ATTRIBUTES;
}

namespace {

// A restore on its own thread; its result, or what it threw, comes back at the wait.
struct Task {
  struct Outcome {
    bool restored = false;
    std::exception_ptr error;
  };
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  paneforge::StoppableThread thread;
};

std::optional<Task> StartTask(bool (*task)(), const char* failure) {
  try {
    Task started;
    started.thread = paneforge::StoppableThread([task, outcome = started.outcome] {
      try {
        outcome->restored = task();
      } catch (...) {
        outcome->error = std::current_exception();
      }
    });
    return started;
  } catch (...) {
    spdlog::error(failure);
    return std::nullopt;
  }
}

// What a wait logs: the task's success line, and its failures (the one without the values put
// back names what was not restored).
struct TaskTexts {
  const char* completed;
  const char* failed;
  const char* failedUnknown;
  const char* notRestored;
};

// False when the task threw or did not put the values back: it never logs "completed" then.
bool WaitTask(std::optional<Task>& task, const char* label, const TaskTexts& texts) {
  PerfScope scope(label);
  if (!task) return true;
  try {
    task->thread.Join();
    if (task->outcome->error) std::rethrow_exception(task->outcome->error);
    if (!task->outcome->restored) {
      spdlog::error("{}: {}", texts.failed, texts.notRestored);
      return false;
    }
    spdlog::info(texts.completed);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", texts.failed, e.what());
  } catch (...) {
    spdlog::error(texts.failedUnknown);
  }
  return false;
}

// The steps of one cleanup that failed. Each failure is logged at error with the step's name,
// after the step's own line, and the run goes on.
class StepResults {
 public:
  void Fail(const char* step) {
    spdlog::error("Cleanup step {} failed", step);
    ok_ = false;
  }
  void Check(bool ok, const char* step) {
    if (!ok) Fail(step);
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = true;
};

}  // namespace

// --- The cleanup ------------------------------------------------------------------------------------

bool VirelithCleanup(const PROCESSENTRY32W& target, bool windowRestore, bool cleanClose, bool minimizeAll) {
  PerfScope total("VirelithCleanup TOTAL");
  spdlog::info("VirelithCleanup, clean close:{}, minimizeAll:{}", cleanClose, minimizeAll);
  StepResults steps;
  std::u16string imagePath;
  try {
    // Process id 0 is no process: nothing to open, the path stays empty.
    if (target.th32ProcessID != 0) imagePath = paneforge::GetProcessImagePath(target.th32ProcessID);
  } catch (const std::exception& e) {
    spdlog::error("Caught std::exception: {}", e.what());
    steps.Fail("GetProcessImagePath");
  } catch (...) {
    steps.Fail("GetProcessImagePath");
  }

  if (target.th32ProcessID != 0) {
    PerfScope scope("KillVirelithProcess");
    try {
      if (!imagePath.empty() && Upcase(FileNamePart(imagePath)).find(u"UNITY") == std::u16string::npos) {
        KillProcess(target.th32ProcessID, true);
      } else {
        spdlog::debug("Virelith path is empty or exe is Unity editor, not killing it. Path: {}",
                      HashForLog(WideToUtf8(imagePath)));
      }
    } catch (...) {
      spdlog::error("KillVirelith threw an exception");
      steps.Fail("KillVirelithProcess");
    }
  }

  {
    PerfScope scope("ReleaseStickyKeys");
    try {
      ReleaseStickyKeys();
    } catch (const std::exception& e) {
      spdlog::error("Caught std::exception thrown in ReleaseStickyKeys: {}", e.what());
      steps.Fail("ReleaseStickyKeys");
    } catch (...) {
      spdlog::error("ReleaseStickyKeys threw an exception");
      steps.Fail("ReleaseStickyKeys");
    }
  }

  {
    PerfScope scope("KillSystemUIApps");
    try {
      KillSystemUIApps();
    } catch (const std::exception& e) {
      spdlog::error("Caught std::exception: {}", e.what());
      steps.Fail("KillSystemUIApps");
    } catch (...) {
      spdlog::error("KillSystemUIApps threw an exception");
      steps.Fail("KillSystemUIApps");
    }
  }

  {
    PerfScope scope("KillChildProcesses");
    bool all = true;
    for (const char16_t* name : {u"still-card.exe", u"VirelithDesktopApp.exe", u"Lumivora.exe"})
      all = KillProcessByName(name) && all;
    steps.Check(all, "KillChildProcesses");
  }

  {
    PerfScope scope("ResetCursorSize");
    try {
      paneforge::MakeDesktopState()->ResetCursorSize();
    } catch (const std::exception& e) {
      spdlog::error("Caught std::exception: {}", e.what());
      steps.Fail("ResetCursorSize");
    } catch (...) {
      spdlog::error("Reset cursor size threw an exception");
      steps.Fail("ResetCursorSize");
    }
  }

  auto brightness = StartTask(BrightnessRestoreTask, "Failed to start brightness restoration in parallel");
  steps.Check(brightness.has_value(), "BrightnessRestore (async)");

  try {
    // A client that died inside PFFinalize still reported a clean close: the skip holds only when
    // its teardown left nothing to do.
    const VirtualDisplayLeftovers left = cleanClose ? FindVirtualDisplayLeftovers() : VirtualDisplayLeftovers{};
    if (cleanClose && !left.Any()) {
      spdlog::info("Skipping FinalizeDisplays on clean close (PFFinalize already handled VD teardown)");
    } else {
      if (cleanClose)
        spdlog::info("Clean close but PFFinalize did not finish the VD teardown (VD in active paths: {}, VD connected: {}, "
                     "window arranging off: {}); running FinalizeDisplays",
                     left.active, left.connected, left.arrangingOff);
      steps.Check(FinalizeDisplays(cleanClose), "FinalizeDisplays");
    }
  } catch (const std::exception& e) {
    spdlog::error("Caught std::exception: {}", e.what());
    steps.Fail("FinalizeDisplays");
  } catch (...) {
    spdlog::error("FinalizeDisplays threw an exception");
    steps.Fail("FinalizeDisplays");
  }

  if (windowRestore) {
    try {
      // A session that did not close cleanly always gets its windows back minimized.
      steps.Check(RestoreLayoutAfterTopologySettles(minimizeAll || !cleanClose), "RestorePreVirelithLayout");
    } catch (const std::exception& e) {
      spdlog::error("Caught std::exception: {}", e.what());
      steps.Fail("RestorePreVirelithLayout");
    } catch (...) {
      spdlog::error("Some exception was thrown!");
      steps.Fail("RestorePreVirelithLayout");
    }
  }

  {
    PerfScope scope("ClearDumpFiles");
    try {
      spdlog::info("Clean Virelith dump files");
      ClearDumpFiles(paneforge::GetDataFolder());
      spdlog::info("clearDumpFiles -> done");
    } catch (const std::exception& e) {
      spdlog::error("Caught std::exception: {}", e.what());
      steps.Fail("ClearDumpFiles");
    } catch (...) {
      spdlog::error("Unknown exception was thrown!");
      steps.Fail("ClearDumpFiles");
    }
  }

  auto windowsSetting = StartTask(WindowsSettingRestoreTask, "Failed to start windows setting restoration in parallel");
  steps.Check(windowsSetting.has_value(), "WindowsSettingRestore (async)");

  std::optional<Task> touchpad;
  // A look-up that throws counts as no new session, as a snapshot that fails does.
  PROCESSENTRY32W client{};
  try {
    client = paneforge::FindProductProcess();
  } catch (const std::exception& e) {
    spdlog::error("Caught std::exception: {}", e.what());
    steps.Fail("FindProductProcess");
  } catch (...) {
    steps.Fail("FindProductProcess");
  }
  if (client.th32ProcessID != 0) {
    spdlog::info("Skipping touchpad gesture restore — new Virelith process detected (PID {})", client.th32ProcessID);
  } else {
    touchpad = StartTask(TouchpadGestureRestoreTask, "Failed to start touchpad gesture restoration in parallel");
    steps.Check(touchpad.has_value(), "TouchpadGestureRestore (async)");
  }

  steps.Check(WaitTask(brightness, "WaitBrightnessFuture",
                       {"Brightness restoration completed", "Brightness restoration failed",
                        "Brightness restoration failed with unknown exception",
                        "the stored brightness was not put back (state file kept)"}),
              "BrightnessRestore (async)");
  steps.Check(WaitTask(windowsSetting, "WaitWindowsSettingFuture",
                       {"Restore windows setting completed", "Restore windows setting failed",
                        "Restore windows setting failed with unknown exception",
                        "the stored setting was not put back (state file kept)"}),
              "WindowsSettingRestore (async)");
  steps.Check(WaitTask(touchpad, "WaitTouchpadFuture",
                       {"Touchpad gesture restoration completed", "Touchpad gesture restoration failed",
                        "Touchpad gesture restoration failed with unknown exception",
                        "gesture settings were not put back (the backup keeps them)"}),
              "TouchpadGestureRestore (async)");
  return steps.Ok();
}

int ZelmorWardenMain(const char16_t* commandLine) {
  InitZelmorLogging();
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::optional<ZelmorWardenOptions> options = ParseZelmorWardenOptions(commandLine);
  if (!options) return 1;

  int exitCode = 0;
  if (options->toggleRefreshRate) {
    if (options->target.th32ProcessID != 0) {
      spdlog::error("Zelmor was called with toggleRefreshRate flag, but virelith is running. ignoring!");
      exitCode = 1;
    } else {
      paneforge::ToggleVidorMonitorFreq();
    }
  } else if (options->scaleCursor) {
    paneforge::MakeDesktopState()->SetSessionCursorSize();
  } else {
    spdlog::info("Clean close: {}, minimizeAll: {}", options->cleanClose, options->minimizeAll);
    // A failed step fails the run; every later step has still run.
    if (!VirelithCleanup(options->target, options->windowRestore, options->cleanClose, options->minimizeAll) ||
        options->lookupFailed)
      exitCode = 1;
    paneforge::uia::Release();
  }
  // Restore threads still running are the tool's own: cancelled and joined before it exits.
  paneforge::detached::CancelAndJoinAll();
  spdlog::debug("WinMain [out]");
  spdlog::default_logger()->flush();
  return exitCode;
}

}  // namespace zelmor
