// The client's process, status and desktop-setting exports.
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "desktop_state/windows_state_restorer.h"
#include "paneforge/paneforge.h"
#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace paneforge;

namespace {

// Serialised without indentation, every non-ASCII character as \uXXXX.
std::string StatusDocument(Paneforge& engine) { return engine.ToJson().dump(-1, ' ', true); }

}  // namespace

extern "C" {

PF_API bool PFLaunchDetachedProcess(const char* path, int32_t argc, const char* const* argv) {
  return GuardedCall("PFLaunchDetachedProcess", false, [&] {
    bool valid = path != nullptr && argc >= 0 && (argc == 0 || argv != nullptr);
    for (std::int32_t i = 0; valid && i < argc; ++i) valid = argv[i] != nullptr;
    if (!valid) {
      vlog::error("PFLaunchDetachedProcess: Invalid arguments");
      return false;
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (std::int32_t i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return LaunchDetachedProcess(path, arguments);
  });
}

PF_API bool PFIsProcessRunning(const char* exeName) {
  return GuardedCall("PFIsProcessRunning", false, [&] {
    if (!exeName) return false;
    w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
    if (snapshot == w32::INVALID_HANDLE_VALUE) return false;
    w32::PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (bool more = w32::Process32First(snapshot, &entry); more && !found; more = w32::Process32Next(snapshot, &entry))
      found = w32::lstrcmpiA(entry.szExeFile, exeName) == 0;
    w32::CloseHandle(snapshot);
    return found;
  });
}

PF_API PFBstr RurDumpJSON(void) {
  PFBstr text = GuardedCall("RurDumpJSON", EngineTest::Initialized, static_cast<PFBstr>(nullptr), [](Paneforge& engine) {
    engine.RequireWindowManager();
    return Utf8ToBstr(StatusDocument(engine).c_str());
  });
  return text ? text : w32::SysAllocString(u"");
}

PF_API void RurDebugDump(void) {
  GuardedVoidCall("RurDebugDump", EngineTest::Present,
                  [](Paneforge& engine) { vlog::debug("JSON[Paneforge]{}", StatusDocument(engine)); });
}

PF_API double RurGetGPUUtilization(void) {
  return GuardedCall("RurGetGPUUtilization", EngineTest::Initialized, 0.0, [](Paneforge& engine) {
    auto counter = engine.RequireGpuCounter();
    double value = 0.0;
    if (counter->IsReady() && counter->TryGetValue(value)) return value;
    return 0.0;
  });
}

PF_API bool PFSaveBrightnessStateAndDim(void) {
  return GuardedCall("PFSaveBrightnessStateAndDim", false, [] {
    vlog::debug("[PFSaveBrightnessStateAndDim]");
    return MakeDesktopStateOf(CurrentComponentFactory())->SaveBrightnessStateAndDim();
  });
}

PF_API bool PFDimDisplayBrightness(void) {
  return GuardedCall("PFDimDisplayBrightness", false, [] {
    vlog::debug("[PFDimDisplayBrightness]");
    return MakeDesktopStateOf(CurrentComponentFactory())->DimDisplayBrightness();
  });
}

PF_API bool PFRestoreDisplayBrightness(bool removeState) {
  return GuardedCall("PFRestoreDisplayBrightness", false, [&] {
    vlog::debug("[PFRestoreDisplayBrightness]");
    return MakeDesktopStateOf(CurrentComponentFactory())->RestoreDisplayBrightness(removeState);
  });
}

PF_API bool PFSaveRestoreWindowsSettingAndDisable(void) {
  return GuardedCall("PFSaveRestoreWindowsSettingAndDisable", false, [] {
    vlog::debug("[PFSaveRestoreWindowsSettingAndDisable]");
    return MakeDesktopStateOf(CurrentComponentFactory())->SaveRestoreWindowsSettingAndDisable();
  });
}

PF_API bool PFRestoreRestoreWindowsSetting(bool removeState) {
  return GuardedCall("PFRestoreRestoreWindowsSetting", false, [&] {
    vlog::debug("[PFRestoreRestoreWindowsSetting]");
    return MakeDesktopStateOf(CurrentComponentFactory())->RestoreRestoreWindowsSetting(removeState);
  });
}

PF_API bool PFSIsPreviousLayoutStateSaved(void) {
  return GuardedCall("PFSIsPreviousLayoutStateSaved", false, [] {
    vlog::debug("PFSIsPreviousLayoutStateSaved");
    const std::u16string path = WindowsStateRestorer::LayoutRestoreJsonPath();
    return w32::GetFileAttributesW(path.c_str()) != w32::INVALID_FILE_ATTRIBUTES;
  });
}

}  // extern "C"
