// Thread descriptions (Windows 10 1607 and later, and absent from mingw-w64 10's headers) and the
// structured-exception guard.
#include <cstdlib>

#include "w32/module.h"
#include "w32/seh.h"
#include "w32/thread.h"

#include "late_bound.h"

namespace w32 {

namespace {
// HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription)
using SetThreadDescriptionFn = ::HRESULT(WINAPI*)(::HANDLE, ::PCWSTR);
// HRESULT GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription)
using GetThreadDescriptionFn = ::HRESULT(WINAPI*)(::HANDLE, ::PWSTR*);
}  // namespace

HRESULT SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription) {
  static const auto fn = win::LateBound<SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
  if (!fn) return static_cast<HRESULT>(0x80004001u);  // E_NOTIMPL: an older Windows
  return fn(hThread, reinterpret_cast<const wchar_t*>(lpThreadDescription));
}

HRESULT GetThreadDescription(HANDLE hThread, LPWSTR* ppszThreadDescription) {
  static const auto fn = win::LateBound<GetThreadDescriptionFn>(L"kernel32.dll", "GetThreadDescription");
  if (!fn) return static_cast<HRESULT>(0x80004001u);  // E_NOTIMPL: an older Windows
  return fn(hThread, reinterpret_cast<wchar_t**>(ppszThreadDescription));
}

void RaiseException(DWORD code, DWORD flags, DWORD argc, const ULONG_PTR* argv) {
  ::RaiseException(code, flags, argc, argv);
  ::ExitProcess(code);  // a handler that continued a non-continuable exception
}

// mingw-w64's g++ has no __try/__except: a structured exception in body is not stopped here and ends
// the process as an unhandled one would (README.md).
DWORD TrySeh(const std::function<void()>& body) {
  body();
  return 0;
}

// A DLL's C runtime runs its own atexit table at its process detach, after the program's exit code.
void AtModuleEnd(void (*fn)()) {
  if (fn) std::atexit(fn);
}

BOOLEAN RtlDllShutdownInProgress() {
  // BOOLEAN RtlDllShutdownInProgress(void), exported by ntdll since Windows XP.
  static const auto fn = win::LateBound<::BOOLEAN(WINAPI*)()>(L"ntdll.dll", "RtlDllShutdownInProgress");
  return fn && fn() ? 1 : 0;
}

}  // namespace w32
