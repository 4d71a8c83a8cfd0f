// The driver's text log: one open-append-close per line, so every line reaches the disk at once and
// any process may read the file while the driver runs.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Driver.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/security.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace w32;

namespace vdd {

namespace {

constexpr char16_t kParentFolder[] = u"C:\\ProgramData\\Quorvane";
constexpr char16_t kLogFolder[] = u"C:\\ProgramData\\Quorvane\\VirtualDisplay";
constexpr char16_t kLogPath[] = u"C:\\ProgramData\\Quorvane\\VirtualDisplay\\vdlog.txt";

std::once_flag g_folders;
std::atomic<bool> g_reportedOpenFailure{false};

// Administrators, SYSTEM and user-mode drivers may do anything; everyone else may read.
constexpr char16_t kLogFolderSddl[] = u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;UD)(A;OICI;FRFX;;;WD)";

void CreateLogFolders() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSddl, SDDL_REVISION_1, &sd, nullptr)) return;
  // The shared parent keeps its default inheritance (other components keep files there); only
  // the driver's own folder is restricted.
  CreateDirectoryW(kParentFolder, nullptr);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  if (!CreateDirectoryW(kLogFolder, &sa) && GetLastError() == ERROR_ALREADY_EXISTS) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
      SetNamedSecurityInfoW(const_cast<LPWSTR>(kLogFolder), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
  }
  LocalFree(sd);
}

std::string Stamp() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  LocalTimeParts t = LocalTime(ft);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %X", &t.tm);
  return buf;
}

}  // namespace

void vddlog(const char* text) {
  std::call_once(g_folders, CreateLogFolders);
  HANDLE h = CreateFileW(kLogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (!g_reportedOpenFailure.exchange(true)) {
      // "vddlog: CreateFile failed err=%lu path=%s\n"
      std::string msg = fmt::format("vddlog: CreateFile failed err={} path={}\n", err, ToUtf8(kLogPath));
      OutputDebugStringA(msg.c_str());
    }
    return;
  }
  std::string line = "[" + Stamp() + "] " + (text ? text : "") + "\n";
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

void vddlog(const char16_t* text) { vddlog(text ? ToUtf8(text).c_str() : nullptr); }

}  // namespace vdd
