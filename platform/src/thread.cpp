#include "w32/thread.h"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/crash_internal.h"
#include "internal/process_internal.h"
#include "w32/dbghelp.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/inject.h"
#include "w32/sim/threadlabel.h"
#include "internal/thread_end.h"

namespace w32 {

using nlohmann::json;
using namespace procimpl;

namespace procimpl {

namespace {

struct Threads {
  std::mutex m;
  std::map<DWORD, std::shared_ptr<ThreadState>> byTid;
};

Threads& TT() {
  static Threads* t = new Threads;
  return *t;
}

// Marks the thread ended when it leaves, so waits on its handles return.
struct Registration {
  std::shared_ptr<ThreadState> state;
  ~Registration() {
    if (!state) return;
    {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      state->ended = true;
    }
    sim::SignalKernelObjects();
    std::lock_guard<std::mutex> g(TT().m);
    auto it = TT().byTid.find(state->tid);
    if (it != TT().byTid.end() && it->second == state) TT().byTid.erase(it);
  }
};

Registration& ThisRegistration() { return detail::UntilThreadEnd<Registration>::Get(); }

}  // namespace

std::mutex& ThreadsMutex() { return TT().m; }

std::shared_ptr<ThreadState> CurrentThreadState() {
  if (!ThisRegistration().state) {
    auto s = std::make_shared<ThreadState>();
    s->tid = CurrentTid();
    s->pid = static_cast<DWORD>(::getpid());
    ThisRegistration().state = s;
    AddThread(s);
  }
  return ThisRegistration().state;
}

void AddThread(const std::shared_ptr<ThreadState>& t) {
  std::lock_guard<std::mutex> g(TT().m);
  TT().byTid[t->tid] = t;
}

std::shared_ptr<ThreadState> LocalThread(DWORD tid) {
  if (tid == CurrentTid()) return CurrentThreadState();
  std::lock_guard<std::mutex> g(TT().m);
  auto it = TT().byTid.find(tid);
  return it == TT().byTid.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ThreadState>> LocalThreads() {
  std::lock_guard<std::mutex> g(TT().m);
  std::vector<std::shared_ptr<ThreadState>> out;
  for (auto& [tid, s] : TT().byTid) out.push_back(s);
  return out;
}

DWORD ThreadObject::Wait(std::optional<steady_clock::time_point> deadline) {
  if (state->process) return state->process->Wait(deadline);
  std::unique_lock<std::mutex> lk(sim::KernelLock());
  return sim::WaitKernel(lk, deadline, [&] { return state->ended; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace procimpl

namespace {

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE h) {
  if (h == kCurrentThread) return std::make_shared<ThreadObject>(CurrentThreadState(), THREAD_ALL_ACCESS);
  auto t = sim::LookupHandleAs<ThreadObject>(h);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

bool Foreign(const ThreadState& t) { return t.pid != static_cast<DWORD>(::getpid()) && !t.process; }

// Threads of other processes keep their suspend count in their process's record.
DWORD ForeignSuspend(const ThreadState& t) {
  auto rec = sim::ReadProcessRecord(t.pid);
  if (!rec) return 0;
  auto threads = rec->value("threads", json::object());
  auto key = std::to_string(t.tid);
  return threads.contains(key) ? threads[key].value("suspend", DWORD{0}) : 0;
}

void SetForeignSuspend(const ThreadState& t, DWORD count) {
  sim::UpdateProcessRecord(t.pid, [&](json& j) { j["threads"][std::to_string(t.tid)]["suspend"] = count; });
}

void SetOsName(DWORD tid, std::u16string_view name) {
  std::string utf8 = sim::Narrow(name);
  // Linux keeps 15 bytes; cut on a character boundary.
  std::size_t n = std::min<std::size_t>(utf8.size(), 15);
  while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  std::ofstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (comm) comm << utf8.substr(0, n);
}

DWORD TgidOf(DWORD tid) {
  std::istringstream in(sim::LinuxProcFile(static_cast<int>(tid), "status").value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Tgid:", 0) == 0) return static_cast<DWORD>(std::strtoul(line.c_str() + 5, nullptr, 10));
  }
  return 0;
}

}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

DWORD GetCurrentThreadId() {
  CurrentThreadState();
  return CurrentTid();
}

void FlushProcessWriteBuffers() {
  // The kernel interrupts every CPU that runs a thread of this process; without that command, a
  // change of a touched page's protection does the same through the shootdown of its mappings.
  static const bool expedited = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  if (expedited && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  static std::mutex m;
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::lock_guard<std::mutex> lock(m);
  if (page == MAP_FAILED || mprotect(page, 4096, PROT_READ | PROT_WRITE) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  static_cast<volatile char*>(page)[0] = 1;
  mprotect(page, 4096, PROT_NONE);
}

DWORD GetThreadId(HANDLE Thread) {
  auto t = ThreadFromHandle(Thread);
  return t ? t->state->tid : 0;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress || (dwCreationFlags & ~(CREATE_SUSPENDED | 0x00010000u /* STACK_SIZE_PARAM_IS_A_RESERVATION */))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto code = sim::Injected("CreateThread", dwCreationFlags)) {
    SetLastError(*code);
    return nullptr;
  }
  auto s = std::make_shared<ThreadState>();
  s->pid = static_cast<DWORD>(::getpid());
  s->suspend = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  // Shared with the new thread, which may still be inside notify when we return.
  struct Started {
    std::mutex m;
    std::condition_variable cv;
    bool haveTid = false;
  };
  auto started = std::make_shared<Started>();
  try {
    std::thread([s, lpStartAddress, lpParameter, started] {
      s->tid = CurrentTid();
      ThisRegistration().state = s;
      AddThread(s);
      {
        std::lock_guard<std::mutex> g(started->m);
        started->haveTid = true;
        started->cv.notify_all();
      }
      {
        std::unique_lock<std::mutex> lk(sim::KernelLock());
        sim::WaitKernel(lk, std::nullopt, [&] { return s->suspend == 0; });
      }
      DWORD code = 0;
      try {
        code = lpStartAddress(lpParameter);
      } catch (...) {
        code = 0xE06D7363u;  // what Windows reports for an unhandled C++ exception
      }
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      s->exitCode = code;
    }).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> g(started->m);
    started->cv.wait(g, [&] { return started->haveTid; });
  }
  if (lpThreadId) *lpThreadId = s->tid;
  return sim::InsertHandle(std::make_shared<ThreadObject>(s, THREAD_ALL_ACCESS));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (t->state->process) {
    *lpExitCode = t->state->process->Ended() ? t->state->process->ExitCode() : STILL_ACTIVE;
    return TRUE;
  }
  std::lock_guard<std::mutex> lk(sim::KernelLock());
  *lpExitCode = t->state->ended ? t->state->exitCode : STILL_ACTIVE;
  return TRUE;
}

HRESULT SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!lpThreadDescription) return E_INVALIDARG;
  if (!(t->access & (THREAD_SET_LIMITED_INFORMATION | THREAD_SET_INFORMATION)))
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  if (auto code = sim::Injected("SetThreadDescription", hThread, lpThreadDescription))
    return static_cast<HRESULT>(*code);
  std::u16string name(lpThreadDescription);
  {
    std::lock_guard<std::mutex> g(ThreadsMutex());
    t->state->description = name;
  }
  if (!Foreign(*t->state) && !t->state->process) {
    SetOsName(t->state->tid, name);
    if (t->state->tid == CurrentTid()) sim::SetThreadLabel(sim::Narrow(name));
  }
  return S_OK;
}

HRESULT GetThreadDescription(HANDLE hThread, LPWSTR* ppszThreadDescription) {
  if (!ppszThreadDescription) return E_INVALIDARG;
  *ppszThreadDescription = nullptr;
  auto t = ThreadFromHandle(hThread);
  if (!t) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!(t->access & (THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION)))
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::u16string name;
  {
    std::lock_guard<std::mutex> g(ThreadsMutex());
    name = t->state->description;
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (name.size() + 1) * sizeof(char16_t)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *ppszThreadDescription = out;
  return S_OK;
}

HANDLE OpenThread(DWORD dwDesiredAccess, BOOL, DWORD dwThreadId) {
  if (auto code = sim::Injected("OpenThread", dwDesiredAccess, dwThreadId)) {
    SetLastError(*code);
    return nullptr;
  }
  if (auto local = LocalThread(dwThreadId)) return sim::InsertHandle(std::make_shared<ThreadObject>(local, dwDesiredAccess));
  DWORD tgid = dwThreadId ? TgidOf(dwThreadId) : 0;
  if (tgid == static_cast<DWORD>(::getpid())) {
    // A thread of ours that has not called into the layer yet.
    auto s = std::make_shared<ThreadState>();
    s->tid = dwThreadId;
    s->pid = tgid;
    AddThread(s);
    return sim::InsertHandle(std::make_shared<ThreadObject>(s, dwDesiredAccess));
  }
  if (tgid == 0 || !sim::ReadProcessRecord(tgid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::TokenState me = sim::CurrentToken();
  if (me.integrity < sim::ProcessToken(tgid).integrity &&
      (dwDesiredAccess & ~(THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto s = std::make_shared<ThreadState>();
  s->tid = dwThreadId;
  s->pid = tgid;
  return sim::InsertHandle(std::make_shared<ThreadObject>(s, dwDesiredAccess));
}

DWORD SuspendThread(HANDLE hThread) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return static_cast<DWORD>(-1);
  if (!(t->access & THREAD_SUSPEND_RESUME)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  if (auto code = sim::Injected("SuspendThread", hThread)) {
    SetLastError(*code);
    return static_cast<DWORD>(-1);
  }
  if (Foreign(*t->state)) {
    DWORD prev = ForeignSuspend(*t->state);
    SetForeignSuspend(*t->state, prev + 1);
    return prev;
  }
  std::lock_guard<std::mutex> lk(sim::KernelLock());
  return t->state->suspend++;
}

DWORD ResumeThread(HANDLE hThread) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return static_cast<DWORD>(-1);
  if (!(t->access & THREAD_SUSPEND_RESUME)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  if (auto code = sim::Injected("ResumeThread", hThread)) {
    SetLastError(*code);
    return static_cast<DWORD>(-1);
  }
  if (Foreign(*t->state)) {
    DWORD prev = ForeignSuspend(*t->state);
    if (prev > 0) SetForeignSuspend(*t->state, prev - 1);
    return prev;
  }
  DWORD prev;
  {
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    prev = t->state->suspend;
    if (prev > 0) --t->state->suspend;
  }
  sim::SignalKernelObjects();
  if (prev == 1 && t->state->process) t->state->process->Resume();
  return prev;
}

BOOL GetThreadContext(HANDLE hThread, CONTEXT* lpContext) {
  if (!lpContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto t = ThreadFromHandle(hThread);
  if (!t) return FALSE;
  if (!(t->access & THREAD_GET_CONTEXT)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("GetThreadContext", hThread)) {
    SetLastError(*code);
    return FALSE;
  }
  detail::crash::FillContext(t->state->tid, *lpContext);
  return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return FALSE;
  BOOL ok = TRUE;
  DWORD err = 0;
  if (!((nPriority >= -2 && nPriority <= 2) || nPriority == -15 || nPriority == 15)) {
    ok = FALSE;
    err = ERROR_INVALID_PARAMETER;
  } else if (!(t->access & (THREAD_SET_INFORMATION | THREAD_SET_LIMITED_INFORMATION))) {
    ok = FALSE;
    err = ERROR_ACCESS_DENIED;
  } else if (auto code = sim::Injected("SetThreadPriority", hThread, nPriority)) {
    ok = FALSE;
    err = *code;
  }
  if (ok) {
    std::lock_guard<std::mutex> g(ThreadsMutex());
    t->state->priority = nPriority;
  }
  JournalPriority({"SetThreadPriority", t->state->tid, nPriority, ok});
  if (!ok) SetLastError(err);
  return ok;
}

int GetThreadPriority(HANDLE hThread) {
  auto t = ThreadFromHandle(hThread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> g(ThreadsMutex());
  return t->state->priority;
}

}  // namespace w32
