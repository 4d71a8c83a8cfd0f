#include "w32/sim/handles.h"

#include <map>

#include "w32/errors.h"

namespace w32::sim {

namespace {

struct Table {
  std::mutex m;
  std::uintptr_t next = 0x1000;  // multiples of 4, as Windows hands them out
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> entries;
};

Table& T() {
  static Table* t = new Table;
  return *t;
}

struct KernelSync {
  std::mutex m;
  CondVar cv;
};

KernelSync& K() {
  static KernelSync* k = new KernelSync;
  return *k;
}

}  // namespace

DWORD KernelObject::Wait(std::optional<steady_clock::time_point>) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

BOOL KernelObject::Read(void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KernelObject::Write(const void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KernelObject::Control(DWORD, const void*, DWORD, void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
  if (!obj) return nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  std::uintptr_t v = t.next;
  t.next += 4;
  t.entries.emplace(v, std::move(obj));
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
  return it == t.entries.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE h) {
  std::shared_ptr<KernelObject> obj;  // destroyed outside the table lock
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == t.entries.end()) return false;
  obj = std::move(it->second);
  t.entries.erase(it);
  return true;
}

HANDLE DuplicateKernelHandle(HANDLE h) {
  auto obj = LookupHandle(h);
  return obj ? InsertHandle(std::move(obj)) : nullptr;
}

std::mutex& KernelLock() { return K().m; }

void SignalKernelObjects() { K().cv.notify_all(); }

bool WaitKernel(std::unique_lock<std::mutex>& lk, std::optional<steady_clock::time_point> deadline,
                const std::function<bool()>& ready) {
  KernelSync& k = K();
  if (!deadline) {
    k.cv.wait(lk, ready);
    return true;
  }
  return k.cv.wait_until(lk, *deadline, ready);
}

}  // namespace w32::sim
