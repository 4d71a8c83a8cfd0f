// The kernel handle table of this process. Every area's kernel objects (files, events, mutexes,
// processes, threads, pipes, devices, tokens) live here, so CloseHandle, the waits, ReadFile,
// WriteFile and DeviceIoControl work on all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "w32/clock.h"
#include "w32/types.h"

namespace w32::sim {

struct KernelObject {
  virtual ~KernelObject() = default;
  virtual const char* Kind() const = 0;
  // Waitable objects override: block until signalled or deadline (nullopt = INFINITE) on the platform
  // clock; return WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. The default fails (ERROR_INVALID_HANDLE).
  virtual DWORD Wait(std::optional<steady_clock::time_point> deadline);
  // File-like objects override (files, pipes, devices): return FALSE and set the last error otherwise.
  virtual BOOL Read(void* buf, DWORD n, DWORD* got);
  virtual BOOL Write(const void* buf, DWORD n, DWORD* put);
  virtual BOOL Control(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned);

  // Objects that can take part in WaitForMultipleObjects override these two as well. Both are called
  // with KernelLock() held: keep them short and take no lock that is held while calling
  // SignalKernelObjects(). Signalled() checks without consuming; Acquire() consumes what a successful
  // wait consumes (an auto-reset event's signal, a mutex's ownership).
  virtual bool Multiwaitable() const { return false; }
  virtual bool Signalled() { return false; }
  virtual void Acquire() {}
  // The Linux descriptor behind a file-like object (-1 when there is none), for handing it to a child.
  virtual int Fd() const { return -1; }
  // What the object names (a file's Windows path), for injection matchers; empty when nothing.
  virtual std::string Name() const { return {}; }
  // The object dies with its last handle (and any LookupHandle copy): release what it holds in the
  // destructor.
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);  // never reuses a value within a process
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);     // null if unknown/closed
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
bool RemoveHandle(HANDLE h);
// A second handle to the same object (DuplicateHandle, inheritance).
HANDLE DuplicateKernelHandle(HANDLE h);

// The lock and condition under which multi-waitable objects change their signalled state.
// After a change, call SignalKernelObjects() (with or without the lock held).
std::mutex& KernelLock();
void SignalKernelObjects();
// Waits (KernelLock held in `lk`) until `ready()` is true or the deadline passes; false on time-out.
bool WaitKernel(std::unique_lock<std::mutex>& lk, std::optional<steady_clock::time_point> deadline,
                const std::function<bool()>& ready);

// Opens `\\.\<name>` devices for CreateFileA/W (the whole name, prefix included); null with lastError
// set when there is no such device or the opener may not open it. CreateFile puts the object into the table.
std::shared_ptr<KernelObject> OpenDevice(std::u16string_view name, DWORD access, DWORD& lastError);
// Opens the client end of `\\.\pipe\<name>` for CreateFileA/W, likewise (defined in src/pipe_open.cpp,
// which the pipe area takes over).
std::shared_ptr<KernelObject> OpenPipe(std::u16string_view name, DWORD access, DWORD& lastError);

}  // namespace w32::sim
