// DbgHelp and the unhandled-exception filter: stack walks over frames the control side scripts per
// thread (or, for the calling thread without a script, its real stack through backtrace and dladdr),
// symbol, line and module look-ups for those frames, a dump writer that writes the layer's own small
// file (not a minidump), thread contexts and the process's exception filter.
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32 {

// The CONTEXT members the system reads; the rest of the x64 record is not modelled.
inline constexpr DWORD CONTEXT_AMD64 = 0x00100000;
inline constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
inline constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
inline constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
inline constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

struct CONTEXT {
  DWORD ContextFlags;
  DWORD MxCsr;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
};

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[15];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* ExceptionInfo);
// Returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// Needs THREAD_GET_CONTEXT. Rip is the first scripted frame of the thread (0 without a script).
BOOL GetThreadContext(HANDLE hThread, CONTEXT* lpContext);

inline constexpr DWORD SYMOPT_UNDNAME = 0x00000002;
inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;

DWORD SymGetOptions();
DWORD SymSetOptions(DWORD SymOptions);  // returns the new options
// Injection name "SymInitialize"; the look-ups below fail with ERROR_INVALID_HANDLE before it.
BOOL SymInitialize(HANDLE hProcess, LPCSTR UserSearchPath, BOOL fInvadeProcess);
BOOL SymCleanup(HANDLE hProcess);

enum ADDRESS_MODE { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat };

struct ADDRESS64 {
  DWORD64 Offset;
  WORD Segment;
  ADDRESS_MODE Mode;
};

struct STACKFRAME64 {
  ADDRESS64 AddrPC;
  ADDRESS64 AddrReturn;
  ADDRESS64 AddrFrame;
  ADDRESS64 AddrStack;
  ADDRESS64 AddrBStore;
  PVOID FuncTableEntry;
  DWORD64 Params[4];
  BOOL Far;
  BOOL Virtual;
  DWORD64 Reserved[3];  // the walk's position
};

inline constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

using PREAD_PROCESS_MEMORY_ROUTINE64 = BOOL (*)(HANDLE, DWORD64, PVOID, DWORD, LPDWORD);
using PFUNCTION_TABLE_ACCESS_ROUTINE64 = PVOID (*)(HANDLE, DWORD64);
using PGET_MODULE_BASE_ROUTINE64 = DWORD64 (*)(HANDLE, DWORD64);
using PTRANSLATE_ADDRESS_ROUTINE64 = DWORD64 (*)(HANDLE, HANDLE, ADDRESS64*);

PVOID SymFunctionTableAccess64(HANDLE hProcess, DWORD64 AddrBase);
// 0 for an address in no known module.
DWORD64 SymGetModuleBase64(HANDLE hProcess, DWORD64 qwAddr);

// One frame per call, innermost first; FALSE after the last frame (whose AddrReturn is 0), for a
// machine other than x64, or when the thread has no frames. Injection name "StackWalk64".
BOOL StackWalk64(DWORD MachineType, HANDLE hProcess, HANDLE hThread, STACKFRAME64* StackFrame, PVOID ContextRecord,
                 PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine,
                 PFUNCTION_TABLE_ACCESS_ROUTINE64 FunctionTableAccessRoutine,
                 PGET_MODULE_BASE_ROUTINE64 GetModuleBaseRoutine, PTRANSLATE_ADDRESS_ROUTINE64 TranslateAddress);

inline constexpr ULONG MAX_SYM_NAME = 2000;

struct SYMBOL_INFO {
  ULONG SizeOfStruct;
  ULONG TypeIndex;
  DWORD64 Reserved[2];
  ULONG Index;
  ULONG Size;
  DWORD64 ModBase;
  ULONG Flags;
  DWORD64 Value;
  DWORD64 Address;
  ULONG Register;
  ULONG Scope;
  ULONG Tag;
  ULONG NameLen;
  ULONG MaxNameLen;
  CHAR Name[1];
};
static_assert(offsetof(SYMBOL_INFO, Name) == 84);

// The name is cut to MaxNameLen - 1 characters. ERROR_MOD_NOT_FOUND when no symbol is known.
BOOL SymFromAddr(HANDLE hProcess, DWORD64 Address, DWORD64* Displacement, SYMBOL_INFO* Symbol);

struct IMAGEHLP_LINE64 {
  DWORD SizeOfStruct;
  PVOID Key;
  DWORD LineNumber;
  CHAR* FileName;  // valid until SymCleanup
  DWORD64 Address;
};

BOOL SymGetLineFromAddr64(HANDLE hProcess, DWORD64 qwAddr, DWORD* pdwDisplacement, IMAGEHLP_LINE64* Line);

struct IMAGEHLP_MODULE64 {
  DWORD SizeOfStruct;
  DWORD64 BaseOfImage;
  DWORD ImageSize;
  DWORD TimeDateStamp;
  DWORD CheckSum;
  DWORD NumSyms;
  DWORD SymType;
  CHAR ModuleName[32];
  CHAR ImageName[256];
  CHAR LoadedImageName[256];
};

BOOL SymGetModuleInfo64(HANDLE hProcess, DWORD64 qwAddr, IMAGEHLP_MODULE64* ModuleInfo);

enum MINIDUMP_TYPE : DWORD { MiniDumpNormal = 0x0, MiniDumpWithFullMemory = 0x2 };

#pragma pack(push, 4)
struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  EXCEPTION_POINTERS* ExceptionPointers;
  BOOL ClientPointers;
};
#pragma pack(pop)
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16);

// Writes one JSON line recording the call (process id, type, thread, exception code and address)
// through WriteFile; injection name "MiniDumpWriteDump".
BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       const MINIDUMP_EXCEPTION_INFORMATION* ExceptionParam, PVOID UserStreamParam,
                       PVOID CallbackParam);

}  // namespace w32
