#include "crash/crash_handler.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "virelith/support/timing.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge {
namespace {

constexpr DWORD kSymbolOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES;
constexpr DWORD kMainThreadContextFlags = 0x10000B;

struct CrashState {
  std::atomic<HINSTANCE> module{nullptr};
  std::atomic<bool> loaded{false};
  std::atomic<system_clock::rep> loadTime{0};
  std::mutex pathMutex;
  std::u16string basePath;  // under pathMutex; fixed once
  // DbgHelp is single-threaded: a main-thread trace and a crash must not walk at once.
  std::recursive_mutex symbolMutex;
  bool symbolsReady = false;
  bool symbolsFailed = false;
};

CrashState& State() {
  static CrashState* s = new CrashState();
  return *s;
}

std::string CrashStamp(system_clock::time_point t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const LocalTimeParts p =
      LocalTime(ToFileTime(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(whole.time_since_epoch()))));
  return fmt::format("crash.{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// Walks the stack of `thread` from `context`, one address per frame.
template <class OnFrame>
void WalkStack(HANDLE thread, const CONTEXT& context, OnFrame&& onFrame) {
  CONTEXT copy = context;
  STACKFRAME64 frame{};
  frame.AddrPC = {copy.Rip, 0, AddrModeFlat};
  frame.AddrFrame = {copy.Rsp, 0, AddrModeFlat};
  frame.AddrStack = {copy.Rsp, 0, AddrModeFlat};
  const HANDLE process = GetCurrentProcess();
  while (StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &copy, nullptr, SymFunctionTableAccess64,
                     SymGetModuleBase64, nullptr)) {
    onFrame(frame.AddrPC.Offset);
    if (frame.AddrReturn.Offset == 0) break;
  }
}

bool WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

}  // namespace

BOOL CrashModuleEntry(HINSTANCE instance, DWORD reason, LPVOID) {
  auto& s = State();
  if (reason == DLL_PROCESS_ATTACH) {
    s.module = instance;
    s.loadTime = system_clock::now().time_since_epoch().count();
    s.loaded = true;
  } else if (reason == DLL_PROCESS_DETACH) {
    s.module = nullptr;
  }
  return TRUE;
}

HINSTANCE ModuleInstance() {
  if (HINSTANCE own = State().module.load()) return own;
  return reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
}

void InitializeCrashHandler(const std::optional<std::string>& sessionName) {
  auto& s = State();
  std::lock_guard lk(s.pathMutex);
  if (!s.basePath.empty()) return;
  std::u16string folder = GetDataFolder();
  system_clock::time_point when = system_clock::now();
  if (s.loaded.load()) {
    // The loader fixed the name: the data folder itself and the load time.
    when = system_clock::time_point(system_clock::duration(s.loadTime.load()));
  } else if (sessionName && !sessionName->empty()) {
    folder = JoinPath(folder, Utf8ToWide(*sessionName));
  }
  s.basePath = JoinPath(folder, Utf8ToWide(CrashStamp(when)));
}

std::u16string CrashBasePath() {
  auto& s = State();
  std::lock_guard lk(s.pathMutex);
  return s.basePath;
}

bool InitializeSymbolHandler() {
  auto& s = State();
  std::lock_guard lk(s.symbolMutex);
  if (s.symbolsReady) return true;
  if (s.symbolsFailed) return false;
  SymSetOptions(SymGetOptions() | kSymbolOptions);
  if (!SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
    vlog::error("SymInitialize failed: {}", GetLastError());
    s.symbolsFailed = true;
    return false;
  }
  s.symbolsReady = true;
  return true;
}

std::string FormatStackFrame(HANDLE process, DWORD64 address) {
  std::string line = fmt::format("0x{:016x}", address);
  IMAGEHLP_MODULE64 module{};
  module.SizeOfStruct = sizeof module;
  if (SymGetModuleInfo64(process, address, &module)) {
    line += fmt::format(" {}+0x{:x}", module.ModuleName, address - module.BaseOfImage);
  } else {
    line += " <no-module>";
  }
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  *symbol = SYMBOL_INFO{};
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 256;
  DWORD64 displacement = 0;
  if (SymFromAddr(process, address, &displacement, symbol)) {
    line += fmt::format(" {}+0x{:x}", symbol->Name, displacement);
  }
  IMAGEHLP_LINE64 source{};
  source.SizeOfStruct = sizeof source;
  DWORD lineDisplacement = 0;
  if (SymGetLineFromAddr64(process, address, &lineDisplacement, &source) && source.FileName) {
    line += fmt::format(" ({}:{})", source.FileName, source.LineNumber);
  }
  return line;
}

void LogStackTrace(HANDLE thread, CONTEXT* context) {
  if (!context) return;
  auto& s = State();
  std::lock_guard lk(s.symbolMutex);
  if (!InitializeSymbolHandler()) return;
  vlog::error(">>> Stack Trace Start <<<");
  const HANDLE process = GetCurrentProcess();
  WalkStack(thread, *context, [&](DWORD64 address) { vlog::error("{}", FormatStackFrame(process, address)); });
  vlog::error(">>> Stack Trace End <<<");
}

std::u16string WriteStackTraceLog(EXCEPTION_POINTERS* pointers, const std::u16string& basePath) {
  const std::u16string path = basePath + u".log";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
  WriteAll(file, ">>> Unhandled exception caught. Dumping stack  <<<\n\n");
  WriteAll(file, fmt::format("Exception code: {:x}\n", code));
  WriteAll(file, "Timestamp: " + FormatTimestamp(system_clock::now()) + "\n");
  if (pointers && pointers->ContextRecord) {
    CONTEXT context = *pointers->ContextRecord;
    auto& s = State();
    std::lock_guard lk(s.symbolMutex);
    InitializeSymbolHandler();
    const HANDLE process = GetCurrentProcess();
    WalkStack(GetCurrentThread(), context,
              [&](DWORD64 address) { WriteAll(file, FormatStackFrame(process, address) + "\n"); });
  }
  CloseHandle(file);
  return path;
}

LONG HandleUnhandledException(EXCEPTION_POINTERS* pointers, const std::function<void()>& finalize) {
  if (CrashBasePath().empty()) InitializeCrashHandler(std::nullopt);
  const std::u16string base = CrashBasePath();
  const std::u16string logPath = WriteStackTraceLog(pointers, base);

  const std::u16string dumpPath = base + u".dmp";
  HANDLE dump = CreateFileW(dumpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dump != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), dump, MiniDumpWithFullMemory,
                      pointers ? &info : nullptr, nullptr, nullptr);
    CloseHandle(dump);
  }

  try {
    vlog::error("Unhandled exception, see dump");
    vlog::error("Dump data: {}", ReadTextFile(logPath));
  } catch (...) {
  }
  if (finalize) finalize();
  return EXCEPTION_EXECUTE_HANDLER;
}

void LogMainThreadStackTrace(DWORD mainThreadId) {
  vlog::error("==== Main Thread Stack Trace ====");
  if (mainThreadId != 0 && mainThreadId == GetCurrentThreadId()) {
    // Suspending ourselves would never resume.
    vlog::error("LogMainThreadStackTrace called on the main thread itself; not suspending it");
    return;
  }
  HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, mainThreadId);
  if (!thread) {
    vlog::error("OpenThread failed: {}", GetLastError());
    return;
  }
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    vlog::error("SuspendThread failed: {}", GetLastError());
    CloseHandle(thread);
    return;
  }
  CONTEXT context{};
  context.ContextFlags = kMainThreadContextFlags;
  try {
    if (GetThreadContext(thread, &context)) LogStackTrace(thread, &context);
  } catch (...) {
    // The thread is resumed whatever the walk did.
  }
  ResumeThread(thread);
  CloseHandle(thread);
}

}  // namespace paneforge
