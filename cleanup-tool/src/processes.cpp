// Stopping the processes a session leaves behind: the client, its helper programs and the
// system-UI program, each given a grace period before it is terminated.
#include <spdlog/spdlog.h>


#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "zelmor_warden.h"

using namespace w32;
using paneforge::WideToUtf8;

namespace zelmor {

namespace {

constexpr DWORD kGracePolls = 150;  // 150 × 100 ms
constexpr DWORD kPollMs = 100;
constexpr UINT kTerminationExitCode = 9;

bool ContainsIgnoringCase(std::u16string_view text, std::u16string_view part) {
  return Upcase(text).find(Upcase(part)) != std::u16string::npos;
}

// Closes the snapshot on every path.
struct HandleGuard {
  HANDLE h;
  ~HandleGuard() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

PROCESSENTRY32W FindProcessById(DWORD processId) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return PROCESSENTRY32W{};
  HandleGuard guard{snapshot};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == processId) return entry;
  }
  return PROCESSENTRY32W{};
}

void KillProcess(DWORD processId, bool graceful) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, processId);
  if (!process) return;
  HandleGuard guard{process};
  if (graceful) {
    spdlog::info("Waiting for process to become responsive before termination, timeout: {} seconds",
                 kGracePolls * kPollMs / 1000);
    for (DWORD poll = 0; poll < kGracePolls; ++poll) {
      DWORD code = 0;
      if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
        spdlog::info("Process already terminated");
        return;
      }
      Sleep(kPollMs);
    }
    spdlog::info("Grace period ended, proceeding with termination");
  }
  spdlog::info("terminating process");
  const bool done = TerminateProcess(process, kTerminationExitCode) != FALSE;
  spdlog::info("done terminating process, res = {}", done);
}

void KillProcessMatching(const std::function<bool(const PROCESSENTRY32W&)>& predicate) {
  spdlog::info("KillProcess");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    spdlog::error("hSnapshot == INVALID_HANDLE_VALUE");
    return;
  }
  HandleGuard guard{snapshot};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (predicate(entry)) KillProcess(entry.th32ProcessID, true);
  }
}

bool KillProcessByName(const std::u16string& executableName) {
  const std::string name = WideToUtf8(executableName);
  try {
    spdlog::info("KillProcess. processName: {}", name);
    KillProcessMatching([&](const PROCESSENTRY32W& entry) {
      return ContainsIgnoringCase(entry.szExeFile, executableName);
    });
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Caught std::exception: {}", e.what());
  } catch (...) {
    spdlog::error("Kill process ({}) failed and threw an exception", name);
  }
  return false;
}

std::optional<std::u16string> GetProcessCommandLine(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  if (!NT_SUCCESS(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length)) ||
      !basic.PebBaseAddress)
    return std::nullopt;
  PEB peb{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) || read < sizeof peb)
    return std::nullopt;
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &read) || read < sizeof params)
    return std::nullopt;
  const UNICODE_STRING& cmd = params.CommandLine;
  if (cmd.Length == 0 || !cmd.Buffer) return std::nullopt;
  std::u16string text(cmd.Length / sizeof(char16_t), u'\0');
  if (!ReadProcessMemory(process, cmd.Buffer, text.data(), text.size() * sizeof(char16_t), &read) ||
      read != text.size() * sizeof(char16_t))
    return std::nullopt;
  return text;
}

bool IsKillableSystemUIApp(const PROCESSENTRY32W& entry) {
  if (!ContainsIgnoringCase(entry.szExeFile, u"WinSystemUI.exe")) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
  if (!process) return false;
  std::optional<std::u16string> commandLine = GetProcessCommandLine(process);
  CloseHandle(process);
  if (commandLine && commandLine->find(u"-dialogRestart") != std::u16string::npos) {
    spdlog::info("Sparing WinSystemUI.exe (pid {}): -dialogRestart marker present", entry.th32ProcessID);
    return false;
  }
  spdlog::info("Closing WinSystemUI.exe (pid {})", entry.th32ProcessID);
  return true;
}

void KillSystemUIApps() { KillProcessMatching(IsKillableSystemUIApp); }

}  // namespace zelmor
