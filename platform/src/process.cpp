// Process objects and what a handle tells of its process: ids, exit code, termination, image name
// and priority class; the current process's own command line and exit. The pieces of the area:
// process_launch (starting), process_real and process_scripted (the two kinds of child),
// process_pipes, process_jobs, process_toolhelp, process_memory.
#include "w32/process.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "internal/process_local.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"

namespace w32 {

using nlohmann::json;
using namespace procimpl;
using namespace procimpl::local;

namespace procimpl {

namespace {
// The kernel's id of this thread, asked once per thread (a forked child asks again). A plain
// value, so it stays readable while the thread's other thread_locals are destroyed.
thread_local DWORD tTid = 0;
const bool g_tidForgottenOnFork = [] {
  ::pthread_atfork(nullptr, nullptr, [] { tTid = 0; });
  return true;
}();
}  // namespace

DWORD CurrentTid() {
  if (tTid == 0) tTid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tTid;
}

bool ProcState::Ended() {
  std::lock_guard<std::mutex> lk(sim::KernelLock());
  return EndedLocked();
}

DWORD ProcState::Wait(std::optional<steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lk(sim::KernelLock());
  while (true) {
    auto end = EndTime();
    auto until = deadline;
    if (end && (!until || *end < *until)) until = end;
    bool ok = sim::WaitKernel(lk, until, [&] { return EndedLocked(); });
    if (ok) return WAIT_OBJECT_0;
    if (EndedLocked()) return WAIT_OBJECT_0;
    if (deadline && steady_clock::now() >= *deadline) return WAIT_TIMEOUT;
  }
}

namespace local {

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace local

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h) {
  if (h == kCurrentProcess) return std::make_shared<ProcessObject>(SelfState(), PROCESS_ALL_ACCESS);
  auto p = sim::LookupHandleAs<ProcessObject>(h);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

std::shared_ptr<ProcState> SelfState() {
  struct Self : ProcState {
    bool EndedLocked() override { return false; }
    DWORD ExitCode() override { return STILL_ACTIVE; }
    BOOL Terminate(UINT code) override { ExitProcess(code); }
  };
  // Never destroyed: as on Windows, the process's own kernel object outlives its code, so a thread
  // still running at exit (while static destructors run) can still ask about its own process.
  static auto& self = *new std::shared_ptr<Self>([] {
    auto s = std::make_shared<Self>();
    s->pid = static_cast<DWORD>(::getpid());
    return s;
  }());
  return self;
}

bool IsScriptedPid(DWORD pid) { return pid >= 0x40000000u; }

void JournalLaunch(LaunchRecord rec) {
  std::lock_guard<std::mutex> g(R().m);
  R().launches.push_back(std::move(rec));
}
std::vector<LaunchRecord> Launches() {
  std::lock_guard<std::mutex> g(R().m);
  return R().launches;
}
void ClearLaunches() {
  std::lock_guard<std::mutex> g(R().m);
  R().launches.clear();
}
void JournalPriority(PriorityRecord rec) {
  std::lock_guard<std::mutex> g(R().m);
  R().priorities.push_back(std::move(rec));
}
std::vector<PriorityRecord> Priorities() {
  std::lock_guard<std::mutex> g(R().m);
  return R().priorities;
}

}  // namespace procimpl

HANDLE GetCurrentProcess() { return kCurrentProcess; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetProcessId(HANDLE Process) {
  auto p = ProcessFromHandle(Process);
  return p ? p->state->pid : 0;
}

void ExitProcess(UINT uExitCode) {
  try {
    sim::SelfRecord();
    sim::UpdateProcessRecord(static_cast<DWORD>(::getpid()), [&](json& j) { j["exitCode"] = uExitCode; });
  } catch (...) {
  }
  std::fflush(nullptr);
  std::exit(static_cast<int>(uExitCode & 0xFF));
}

namespace {

std::string BuildFromArgv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    bool plain = !a.empty() && a.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t bs = 0;
    for (char c : a) {
      if (c == '\\') {
        ++bs;
        continue;
      }
      if (c == '"') {
        out.append(bs * 2 + 1, '\\');
      } else {
        out.append(bs, '\\');
      }
      bs = 0;
      out += c;
    }
    out.append(bs * 2, '\\');
    out += '"';
  }
  return out;
}

struct CommandLines {
  std::u16string wide;
  std::string narrow;
};

CommandLines& Lines() {
  static CommandLines* c = [] {
    auto* l = new CommandLines;
    std::string line;
    const char* env = std::getenv("W32SIM_COMMAND_LINE");
    const char* parent = std::getenv("W32SIM_PARENT_PID");
    if (env && parent && std::strtoul(parent, nullptr, 10) == static_cast<unsigned>(::getppid())) {
      line = env;
    } else {
      line = BuildFromArgv();
    }
    l->narrow = line;
    l->wide = sim::Widen(line);
    return l;
  }();
  return *c;
}

}  // namespace

LPWSTR GetCommandLineW() { return Lines().wide.data(); }
LPSTR GetCommandLineA() { return Lines().narrow.data(); }

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  if (auto code = sim::Injected("OpenProcess", dwDesiredAccess, dwProcessId)) {
    SetLastError(*code);
    return nullptr;
  }
  if (dwProcessId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ProcState> st = KnownState(dwProcessId);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The tokens decide only a request for more than a lower-integrity caller may have: a name
  // look-up (the limited right) reads no record for them.
  // A process with no record has no token of its own: it runs as the opener's user.
  constexpr DWORD kAllowedUp = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  const auto* real = dynamic_cast<const RealProc*>(st.get());
  if ((dwDesiredAccess & ~kAllowedUp) != 0 && !IsScriptedPid(dwProcessId) && dwProcessId != GetCurrentProcessId() &&
      !(real && real->host)) {
    if (sim::CurrentToken().integrity < sim::ProcessToken(dwProcessId).integrity) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  return sim::InsertHandle(std::make_shared<ProcessObject>(st, dwDesiredAccess));
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *lpExitCode = p->state->Ended() ? p->state->ExitCode() : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!(p->access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("TerminateProcess", hProcess, uExitCode)) {
    SetLastError(*code);
    return FALSE;
  }
  return p->state->Terminate(uExitCode);
}

namespace {

// A process object knows when its process started: its record is checked against that instead
// of reading /proc again (a name look-up per window list or layout snapshot would).
std::optional<json> RecordOf(const ProcState& st) {
  if (const auto* real = dynamic_cast<const RealProc*>(&st); real && real->startTicks != 0)
    return sim::ReadProcessRecord(st.pid, real->startTicks);
  return sim::ReadProcessRecord(st.pid);
}

std::optional<std::u16string> ImageOf(const ProcState& st) {
  if (st.pid == GetCurrentProcessId()) return sim::Widen(sim::SelfRecord().value("image", std::string()));
  if (auto rec = RecordOf(st)) return sim::Widen(rec->value("image", std::string()));
  if (IsScriptedPid(st.pid)) {
    for (const auto& l : Launches())
      if (l.pid == st.pid) return l.application.empty() ? FirstToken(l.commandLine) : l.application;
  }
  return std::nullopt;
}

}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, DWORD* lpdwSize) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!lpdwSize || !lpExeName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags != 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("QueryFullProcessImageNameW", hProcess)) {
    SetLastError(*code);
    return FALSE;
  }
  auto image = ImageOf(*p->state);
  if (!image) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*lpdwSize <= image->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(image->begin(), image->end(), lpExeName);
  lpExeName[image->size()] = u'\0';
  *lpdwSize = static_cast<DWORD>(image->size());
  return TRUE;
}

BOOL QueryFullProcessImageNameA(HANDLE hProcess, DWORD dwFlags, LPSTR lpExeName, DWORD* lpdwSize) {
  if (!lpdwSize || !lpExeName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string buf(32768, u'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(hProcess, dwFlags, buf.data(), &n)) return FALSE;
  std::string s = sim::Narrow(std::u16string_view(buf.data(), n));
  if (*lpdwSize <= s.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpExeName, s.c_str(), s.size() + 1);
  *lpdwSize = static_cast<DWORD>(s.size());
  return TRUE;
}

BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  BOOL ok = TRUE;
  DWORD err = 0;
  switch (dwPriorityClass) {
    case NORMAL_PRIORITY_CLASS:
    case IDLE_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
      break;
    default:
      ok = FALSE;
      err = ERROR_INVALID_PARAMETER;
  }
  if (ok && !(p->access & PROCESS_SET_INFORMATION)) {
    ok = FALSE;
    err = ERROR_ACCESS_DENIED;
  }
  if (ok) {
    if (auto code = sim::Injected("SetPriorityClass", hProcess, dwPriorityClass)) {
      ok = FALSE;
      err = *code;
    }
  }
  if (ok && !IsScriptedPid(p->state->pid)) {
    if (p->state->pid == GetCurrentProcessId()) sim::SelfRecord();
    sim::UpdateProcessRecord(p->state->pid, [&](json& j) { j["priorityClass"] = dwPriorityClass; });
  }
  JournalPriority({"SetPriorityClass", p->state->pid, static_cast<INT32>(dwPriorityClass), ok});
  if (!ok) SetLastError(err);
  return ok;
}

DWORD GetPriorityClass(HANDLE hProcess) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return 0;
  if (p->state->pid == GetCurrentProcessId()) return sim::SelfRecord().value("priorityClass", NORMAL_PRIORITY_CLASS);
  auto rec = sim::ReadProcessRecord(p->state->pid);
  return rec ? rec->value("priorityClass", NORMAL_PRIORITY_CLASS) : NORMAL_PRIORITY_CLASS;
}

}  // namespace w32
