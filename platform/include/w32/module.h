// Modules over the layer's module registry: the system's shared objects under their Windows names
// (dlopen of the built .so), the layer's modelled system libraries, and the main program.
#pragma once

#include "w32/types.h"

namespace w32 {

// Windows declares INT_PTR (*)(); the generic void (*)() lets callers cast to the real signature
// without -Wcast-function-type noise.
using FARPROC = void (*)();

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

inline constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// ERROR_MOD_NOT_FOUND for a module the registry does not have (and no file at that path).
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
// hFile must be null. LOAD_LIBRARY_SEARCH_SYSTEM32 finds only modules in the system folder (a bare
// name or their full system path; elsewhere: ERROR_MOD_NOT_FOUND); other flags load as LoadLibraryW.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// "C:\Windows\System32"; a short buffer gets nothing and the size needed, terminator included.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
// NULL: the main program. Otherwise a loaded module by file name, ignoring case.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// FROM_ADDRESS takes lpModuleName as an address inside the module (through dladdr). A module the
// host loaded without LoadLibrary joins the registry: a counted reference keeps the object loaded
// (FreeLibrary drops it), one taken with UNCHANGED_REFCOUNT pins it.
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// ERROR_PROC_NOT_FOUND for an absent export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// Drops the reference as FreeLibrary does (the last one detaches the module) and ends the calling
// thread, whose code may lie in that module. A thread here cannot end without returning through its
// frames: the call returns and the thread is to return at once; the object stays mapped until the
// thread has ended, and the last reference unmaps it then. One such call per thread.
void FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode);
// The module's Windows path (NULL: the program's image). A short buffer gets the truncated,
// terminated path, the result nSize and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// Runs `fn` at the end of the module it lies in, where a DLL's C runtime runs its own atexit table
// (its process detach): after every exit handler of the process, whatever their order of
// registration (on Linux from the loader's finalisers, so the program's atexit handlers and static
// destructors have all run and every module is still mapped), or at the module's last FreeLibrary,
// before it unloads. Last registered, first run. A module's exit work goes here, never in an
// atexit registered at its first use: that would run before the program's globals made earlier.
void AtModuleEnd(void (*fn)());

// Whether the process is ending (ntdll's RtlDllShutdownInProgress): TRUE from the modules' ends at
// the process's exit on, FALSE at a module's end by its unload (the last FreeLibrary, or the host's
// own dlclose that unmaps it) and while the program's own exit code runs. A module's exit work asks
// it to tell an unload, after which the process goes on and may load the module again, from the
// process's end.
BOOLEAN RtlDllShutdownInProgress();

}  // namespace w32

// In a shared object: W32_DLLMAIN(MyDllMain) with BOOL MyDllMain(HINSTANCE, DWORD reason, LPVOID).
// It takes DllMain's role: LoadLibrary calls it with DLL_PROCESS_ATTACH once the object is loaded,
// the last FreeLibrary with DLL_PROCESS_DETACH (as does process exit, lpReserved non-null). The entry
// is found by name in the object, so it works whichever copy of the layer the object carries.
// In a Windows build it is the DLL's own DllMain, which the C runtime's DLL entry calls.
#ifdef _WIN32
#define W32_DLLMAIN(fn)                                                                                 \
  extern "C" ::w32::BOOL DllMain(::w32::HINSTANCE hinst, ::w32::DWORD reason, ::w32::LPVOID reserved) { \
    return fn(hinst, reason, reserved);                                                                 \
  }
#else
#define W32_DLLMAIN(fn)                                                                             \
  W32_EXPORT ::w32::BOOL W32DllMainEntry(::w32::HINSTANCE hinst, ::w32::DWORD reason, ::w32::LPVOID reserved) { \
    return fn(hinst, reason, reserved);                                                             \
  }
#endif
