// Crash files and stack traces: when the host process dies of an unhandled exception the plug-in
// leaves "crash.<load time>.log" (exception code, time, the faulting thread's stack) and ".dmp" in
// its data folder, and the client can log its main thread's stack on demand.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "w32/dbghelp.h"
#include "w32/types.h"

namespace paneforge {

// The loader's part: records the module handle and the load time only (no file-system work under
// the loader lock); detach clears the handle. Always TRUE.
w32::BOOL CrashModuleEntry(w32::HINSTANCE instance, w32::DWORD reason, w32::LPVOID reserved);
// The plug-in's own module (the program's when the plug-in is linked statically).
w32::HINSTANCE ModuleInstance();

// Fixes the crash base path once. After a load the files lie in the data folder itself and carry
// the load time; without one, the session's folder (when named) and the time of this call.
void InitializeCrashHandler(const std::optional<std::string>& sessionName);
// The fixed base path (empty until InitializeCrashHandler).
std::u16string CrashBasePath();

// The filter's work: both files, the two log lines, then `finalize`. Always 1.
w32::LONG HandleUnhandledException(w32::EXCEPTION_POINTERS* pointers, const std::function<void()>& finalize);

// Logs the stack of the thread with that id (suspended for the walk); refuses the calling thread.
void LogMainThreadStackTrace(w32::DWORD mainThreadId);
void LogStackTrace(w32::HANDLE thread, w32::CONTEXT* context);
// Writes base + ".log" and returns its path.
std::u16string WriteStackTraceLog(w32::EXCEPTION_POINTERS* pointers, const std::u16string& basePath);
std::string FormatStackFrame(w32::HANDLE process, w32::DWORD64 address);
bool InitializeSymbolHandler();

}  // namespace paneforge
