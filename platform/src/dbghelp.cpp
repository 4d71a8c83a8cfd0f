#include "w32/dbghelp.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/crash_internal.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/thread.h"

namespace w32 {
namespace {

using detail::crash::Frame;

// Synthetic stack pointers: one 64 KiB window per thread id.
constexpr DWORD64 kStackBase = 0x7FF000000000ULL;

struct State {
  std::mutex m;
  std::map<DWORD, std::vector<Frame>> scripts;
  // Frames of real stacks taken by walks without a script, per thread.
  std::map<DWORD, std::vector<Frame>> live;
  std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> filter{nullptr};
  DWORD options = 0;
  bool initialized = false;
  std::size_t initCalls = 0;
  std::deque<std::string> fileNames;  // kept for IMAGEHLP_LINE64::FileName
};

State& S() {
  static State* s = new State();
  return *s;
}

std::optional<Frame> FindLocked(State& s, DWORD64 address) {
  for (auto* table : {&s.scripts, &s.live}) {
    for (auto& [tid, frames] : *table) {
      for (auto& f : frames) {
        if (f.address == address) return f;
      }
    }
  }
  return std::nullopt;
}

// The look-ups' shared checks, under the state lock: an initialised handler and a frame at the
// address whose `field` is known; otherwise the error those calls set.
std::optional<Frame> LookUpLocked(State& s, DWORD64 address, std::string Frame::*field) {
  if (!s.initialized) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  auto f = FindLocked(s, address);
  if (!f || ((*f).*field).empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return std::nullopt;
  }
  return f;
}

std::vector<Frame> RealStack() {
  void* addresses[64];
  int n = ::backtrace(addresses, 64);
  std::vector<Frame> frames;
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.address = reinterpret_cast<DWORD64>(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) && info.dli_fname) {
      std::string name = info.dli_fname;
      f.module = name.substr(name.find_last_of('/') + 1);
      f.base = reinterpret_cast<DWORD64>(info.dli_fbase);
      if (info.dli_sname) {
        f.symbol = info.dli_sname;
        f.displacement = f.address - reinterpret_cast<DWORD64>(info.dli_saddr);
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

namespace detail::crash {

void ScriptStack(DWORD tid, std::vector<Frame> frames) {
  std::lock_guard<std::mutex> g(S().m);
  S().scripts[tid] = std::move(frames);
}

void FillContext(DWORD tid, CONTEXT& context) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().scripts.find(tid);
  context.Rip = it != S().scripts.end() && !it->second.empty() ? it->second.front().address : 0;
  context.Rsp = kStackBase + (static_cast<DWORD64>(tid) << 16);
  context.Rbp = context.Rsp;
}

LPTOP_LEVEL_EXCEPTION_FILTER Filter() { return S().filter.load(); }

std::size_t SymInitializeCalls() {
  std::lock_guard<std::mutex> g(S().m);
  return S().initCalls;
}

void Reset() {
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  s.scripts.clear();
  s.live.clear();
  s.filter = nullptr;
  s.options = 0;
  s.initialized = false;
  s.initCalls = 0;
}

}  // namespace detail::crash

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
  return S().filter.exchange(lpTopLevelExceptionFilter);
}

DWORD SymGetOptions() {
  std::lock_guard<std::mutex> g(S().m);
  return S().options;
}

DWORD SymSetOptions(DWORD SymOptions) {
  std::lock_guard<std::mutex> g(S().m);
  S().options = SymOptions;
  return SymOptions;
}

BOOL SymInitialize(HANDLE hProcess, LPCSTR, BOOL) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().initCalls;
  }
  if (auto code = sim::Injected("SymInitialize", hProcess)) {
    SetLastError(*code);
    return FALSE;
  }
  if (hProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(S().m);
  S().initialized = true;
  return TRUE;
}

BOOL SymCleanup(HANDLE) {
  std::lock_guard<std::mutex> g(S().m);
  if (!S().initialized) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  S().initialized = false;
  S().fileNames.clear();
  return TRUE;
}

PVOID SymFunctionTableAccess64(HANDLE, DWORD64) { return nullptr; }

DWORD64 SymGetModuleBase64(HANDLE, DWORD64 qwAddr) {
  std::lock_guard<std::mutex> g(S().m);
  auto f = FindLocked(S(), qwAddr);
  return f && !f->module.empty() ? f->base : 0;
}

BOOL StackWalk64(DWORD MachineType, HANDLE, HANDLE hThread, STACKFRAME64* StackFrame, PVOID ContextRecord,
                 PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                 PTRANSLATE_ADDRESS_ROUTINE64) {
  if (!StackFrame || !ContextRecord || MachineType != IMAGE_FILE_MACHINE_AMD64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("StackWalk64", hThread)) {
    SetLastError(*code);
    return FALSE;
  }
  DWORD tid = GetThreadId(hThread);
  const std::size_t index = StackFrame->Reserved[0];
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  const std::vector<Frame>* frames = nullptr;
  if (auto it = s.scripts.find(tid); it != s.scripts.end()) {
    frames = &it->second;
  } else if (tid == GetCurrentThreadId()) {
    if (index == 0) s.live[tid] = RealStack();
    frames = &s.live[tid];
  }
  if (!frames || index >= frames->size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  const Frame& f = (*frames)[index];
  StackFrame->AddrPC = {f.address, 0, AddrModeFlat};
  const DWORD64 ret = index + 1 < frames->size() ? (*frames)[index + 1].address : 0;
  StackFrame->AddrReturn = {ret, 0, AddrModeFlat};
  StackFrame->Reserved[0] = index + 1;
  return TRUE;
}

BOOL SymFromAddr(HANDLE, DWORD64 Address, DWORD64* Displacement, SYMBOL_INFO* Symbol) {
  if (!Symbol || Symbol->MaxNameLen == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(S().m);
  const auto f = LookUpLocked(S(), Address, &Frame::symbol);
  if (!f) return FALSE;
  const std::size_t n = std::min<std::size_t>(f->symbol.size(), Symbol->MaxNameLen - 1);
  std::memcpy(Symbol->Name, f->symbol.data(), n);
  Symbol->Name[n] = '\0';
  Symbol->NameLen = static_cast<ULONG>(n);
  Symbol->ModBase = f->base;
  Symbol->Address = Address - f->displacement;
  if (Displacement) *Displacement = f->displacement;
  return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE, DWORD64 qwAddr, DWORD* pdwDisplacement, IMAGEHLP_LINE64* Line) {
  if (!Line) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(S().m);
  const auto f = LookUpLocked(S(), qwAddr, &Frame::file);
  if (!f) return FALSE;
  S().fileNames.push_back(f->file);
  Line->FileName = S().fileNames.back().data();
  Line->LineNumber = f->line;
  Line->Address = qwAddr;
  if (pdwDisplacement) *pdwDisplacement = 0;
  return TRUE;
}

BOOL SymGetModuleInfo64(HANDLE, DWORD64 qwAddr, IMAGEHLP_MODULE64* ModuleInfo) {
  if (!ModuleInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(S().m);
  const auto f = LookUpLocked(S(), qwAddr, &Frame::module);
  if (!f) return FALSE;
  ModuleInfo->BaseOfImage = f->base;
  std::string name = f->module;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos) name.resize(dot);
  std::snprintf(ModuleInfo->ModuleName, sizeof ModuleInfo->ModuleName, "%s", name.c_str());
  std::snprintf(ModuleInfo->ImageName, sizeof ModuleInfo->ImageName, "%s", f->module.c_str());
  std::snprintf(ModuleInfo->LoadedImageName, sizeof ModuleInfo->LoadedImageName, "%s", f->module.c_str());
  return TRUE;
}

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       const MINIDUMP_EXCEPTION_INFORMATION* ExceptionParam, PVOID, PVOID) {
  if (auto code = sim::Injected("MiniDumpWriteDump", ProcessId)) {
    SetLastError(*code);
    return FALSE;
  }
  if (hProcess != GetCurrentProcess() && ProcessId != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  nlohmann::json j{{"format", "w32sim-dump"}, {"processId", ProcessId}, {"type", static_cast<DWORD>(DumpType)}};
  if (ExceptionParam) {
    j["threadId"] = ExceptionParam->ThreadId;
    j["clientPointers"] = ExceptionParam->ClientPointers != 0;
    if (auto* p = ExceptionParam->ExceptionPointers; p && p->ExceptionRecord) {
      j["exceptionCode"] = p->ExceptionRecord->ExceptionCode;
      j["exceptionAddress"] = reinterpret_cast<std::uint64_t>(p->ExceptionRecord->ExceptionAddress);
    }
  }
  const std::string text = j.dump() + "\n";
  DWORD written = 0;
  return WriteFile(hFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace w32
