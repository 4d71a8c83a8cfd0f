// Events, mutexes and the waits and CloseHandle over the kernel handle table.
#pragma once

#include "w32/types.h"

namespace w32 {

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

// Named objects are shared within this process (a second create answers ERROR_ALREADY_EXISTS).
HANDLE CreateEventW(const SECURITY_ATTRIBUTES* sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
HANDLE CreateEventExW(const SECURITY_ATTRIBUTES* sa, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* sa, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL bInitialOwner, LPCSTR lpName);
BOOL ReleaseMutex(HANDLE h);

// Deadlines run on the platform clock.
DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

BOOL CloseHandle(HANDLE h);

}  // namespace w32
