// Threads: the layer's thread table (ids are Linux tids), descriptions kept whole, suspend counts and
// priorities. Threads started with std::thread join the table on their first call here.
#pragma once

#include "w32/types.h"

namespace w32 {

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

inline constexpr DWORD THREAD_TERMINATE = 0x0001;
inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr DWORD THREAD_GET_CONTEXT = 0x0008;
inline constexpr DWORD THREAD_SET_CONTEXT = 0x0010;
inline constexpr DWORD THREAD_SET_INFORMATION = 0x0020;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_SET_LIMITED_INFORMATION = 0x0400;
inline constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

HANDLE GetCurrentThread();  // the pseudo handle (HANDLE)-2
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE Thread);

// dwCreationFlags: 0 or CREATE_SUSPENDED (the thread starts at the ResumeThread that ends the
// suspension).
HANDLE CreateThread(SECURITY_ATTRIBUTES* lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// The full UTF-16 name is kept; Linux gets its first 15 bytes.
HRESULT SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription);
// *ppszThreadDescription is LocalAlloc'd (freed with LocalFree); empty when none was set.
HRESULT GetThreadDescription(HANDLE hThread, LPWSTR* ppszThreadDescription);

// ERROR_INVALID_PARAMETER for a thread id unknown to this root.
HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
// Previous suspend count, or (DWORD)-1 on failure. Threads of other processes keep their count in
// their process's record.
DWORD SuspendThread(HANDLE hThread);
DWORD ResumeThread(HANDLE hThread);

// Every thread of the process passes a full memory barrier before this returns: its stores so
// far are seen by the caller, and its later loads see the caller's stores so far. Lets a rare
// writer pay for the ordering that many fast readers then do without.
void FlushProcessWriteBuffers();

// Recorded, and failable through the control side.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);

}  // namespace w32
