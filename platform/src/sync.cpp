#include "w32/sync.h"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/handles.h"
#include "w32/sim/inject.h"

namespace w32 {

namespace {

struct EventObject : sim::KernelObject {
  EventObject(bool manual, bool initial) : manualReset(manual), state(initial) {}
  const char* Kind() const override { return "Event"; }
  bool Multiwaitable() const override { return true; }
  bool Signalled() override { return state; }
  void Acquire() override {
    if (!manualReset) state = false;
  }
  DWORD Wait(std::optional<steady_clock::time_point> deadline) override;
  bool manualReset;
  bool state;  // guarded by KernelLock
};

struct MutexObject : sim::KernelObject {
  const char* Kind() const override { return "Mutex"; }
  bool Multiwaitable() const override { return true; }
  bool Signalled() override { return count == 0 || owner == std::this_thread::get_id(); }
  void Acquire() override {
    owner = std::this_thread::get_id();
    ++count;
  }
  DWORD Wait(std::optional<steady_clock::time_point> deadline) override;
  std::thread::id owner;  // guarded by KernelLock
  unsigned count = 0;
};

DWORD WaitOne(sim::KernelObject& obj, std::optional<steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lk(sim::KernelLock());
  if (!sim::WaitKernel(lk, deadline, [&] { return obj.Signalled(); })) return WAIT_TIMEOUT;
  obj.Acquire();
  return WAIT_OBJECT_0;
}

DWORD EventObject::Wait(std::optional<steady_clock::time_point> deadline) { return WaitOne(*this, deadline); }
DWORD MutexObject::Wait(std::optional<steady_clock::time_point> deadline) { return WaitOne(*this, deadline); }

// Named objects of this process; entries go when the object does.
std::mutex g_namesMutex;
std::map<std::u16string, std::weak_ptr<sim::KernelObject>>& Names() {
  static auto* m = new std::map<std::u16string, std::weak_ptr<sim::KernelObject>>;
  return *m;
}

std::u16string Widen(LPCSTR s) {
  std::u16string out;
  // Names the system uses are ASCII; bytes above 0x7F keep their value.
  for (; s && *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
  if (!name || !*name) {
    SetLastError(ERROR_SUCCESS);
    return sim::InsertHandle(make());
  }
  std::lock_guard<std::mutex> g(g_namesMutex);
  std::u16string key = name;
  auto& names = Names();
  if (auto it = names.find(key); it != names.end()) {
    if (auto existing = it->second.lock()) {
      if (!std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      HANDLE h = sim::InsertHandle(existing);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  std::shared_ptr<sim::KernelObject> obj = make();
  names[key] = obj;
  SetLastError(ERROR_SUCCESS);
  return sim::InsertHandle(std::move(obj));
}

std::optional<steady_clock::time_point> DeadlineFor(DWORD ms) {
  if (ms == INFINITE) return std::nullopt;
  return steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

HANDLE CreateEventW(const SECURITY_ATTRIBUTES*, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (auto code = sim::Injected("CreateEventW", lpName)) {
    SetLastError(*code);
    return nullptr;
  }
  return CreateNamed<EventObject>(lpName, [&] { return std::make_shared<EventObject>(bManualReset, bInitialState); });
}

HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (!lpName) return CreateEventW(sa, bManualReset, bInitialState, nullptr);
  std::u16string w = Widen(lpName);
  return CreateEventW(sa, bManualReset, bInitialState, w.c_str());
}

HANDLE CreateEventExW(const SECURITY_ATTRIBUTES* sa, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  if (dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateEventW(sa, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                      lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_namesMutex);
  auto it = Names().find(lpName);
  std::shared_ptr<sim::KernelObject> obj = it == Names().end() ? nullptr : it->second.lock();
  if (!obj || !std::dynamic_pointer_cast<EventObject>(obj)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return sim::InsertHandle(std::move(obj));
}

BOOL SetEvent(HANDLE h) {
  auto ev = sim::LookupHandleAs<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(sim::KernelLock());
    ev->state = true;
  }
  sim::SignalKernelObjects();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto ev = sim::LookupHandleAs<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sim::KernelLock());
  ev->state = false;
  return TRUE;
}

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES*, BOOL bInitialOwner, LPCWSTR lpName) {
  if (auto code = sim::Injected("CreateMutexW", lpName)) {
    SetLastError(*code);
    return nullptr;
  }
  bool created = false;
  HANDLE h = CreateNamed<MutexObject>(lpName, [&] {
    created = true;
    return std::make_shared<MutexObject>();
  });
  if (h && created && bInitialOwner) {
    DWORD err = GetLastError();
    auto m = sim::LookupHandleAs<MutexObject>(h);
    std::lock_guard<std::mutex> g(sim::KernelLock());
    m->Acquire();
    SetLastError(err);
  }
  return h;
}

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL bInitialOwner, LPCSTR lpName) {
  if (!lpName) return CreateMutexW(sa, bInitialOwner, nullptr);
  std::u16string w = Widen(lpName);
  return CreateMutexW(sa, bInitialOwner, w.c_str());
}

BOOL ReleaseMutex(HANDLE h) {
  auto m = sim::LookupHandleAs<MutexObject>(h);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(sim::KernelLock());
    if (m->count == 0 || m->owner != std::this_thread::get_id()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--m->count == 0) m->owner = std::thread::id();
  }
  sim::SignalKernelObjects();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds) {
  if (auto code = sim::Injected("WaitForSingleObject", h, dwMilliseconds)) {
    SetLastError(*code);
    return WAIT_FAILED;
  }
  auto obj = sim::LookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return obj->Wait(DeadlineFor(dwMilliseconds));
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (auto code = sim::Injected("WaitForMultipleObjects", nCount, bWaitAll, dwMilliseconds)) {
    SetLastError(*code);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<sim::KernelObject>> objs;
  bool allMulti = true;
  for (DWORD i = 0; i < nCount; ++i) {
    auto obj = sim::LookupHandle(lpHandles[i]);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    allMulti = allMulti && obj->Multiwaitable();
    objs.push_back(std::move(obj));
  }
  auto deadline = DeadlineFor(dwMilliseconds);
  if (!allMulti) {
    if (nCount == 1) return objs[0]->Wait(deadline);
    if (bWaitAll) {
      // Objects that cannot join a combined wait are waited for one after the other.
      for (auto& o : objs) {
        DWORD r = o->Wait(deadline);
        if (r != WAIT_OBJECT_0) return r;
      }
      return WAIT_OBJECT_0;
    }
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> lk(sim::KernelLock());
  DWORD chosen = 0;
  bool ok = sim::WaitKernel(lk, deadline, [&] {
    if (bWaitAll) {
      for (auto& o : objs)
        if (!o->Signalled()) return false;
      return true;
    }
    for (DWORD i = 0; i < nCount; ++i)
      if (objs[i]->Signalled()) {
        chosen = i;
        return true;
      }
    return false;
  });
  if (!ok) return WAIT_TIMEOUT;
  if (bWaitAll) {
    for (auto& o : objs) o->Acquire();
    return WAIT_OBJECT_0;
  }
  objs[chosen]->Acquire();
  return WAIT_OBJECT_0 + chosen;
}

BOOL CloseHandle(HANDLE h) {
  // The pseudo handles of the current process and thread need no closing.
  auto v = reinterpret_cast<std::intptr_t>(h);
  if (v == -1 || v == -2) return TRUE;
  if (sim::InjectArmed("CloseHandle")) {
    auto obj = sim::LookupHandle(h);
    if (auto code = sim::Injected("CloseHandle", h, obj ? obj->Name() : std::string())) {
      SetLastError(*code);
      return FALSE;
    }
  }
  if (!sim::RemoveHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace w32
