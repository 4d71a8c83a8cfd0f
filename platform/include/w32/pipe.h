// Named pipes: `\\.\pipe\<name>` instances over Unix SOCK_SEQPACKET sockets (one WriteFile is one
// message), with the overlapped forms a server needs to bound its waits. ReadFile, WriteFile,
// FlushFileBuffers and CloseHandle work on both ends; clients open with CreateFileW.
#pragma once

#include "w32/files.h"
#include "w32/types.h"

namespace w32 {

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
// In the open mode: fail with ERROR_ACCESS_DENIED when an instance of the name exists already.
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
// The right a DACL must grant for a further instance of an existing pipe (FILE_APPEND_DATA's bit).
inline constexpr DWORD FILE_CREATE_PIPE_INSTANCE = 0x0004;

// Message type only. The first instance of a name makes the pipe: its DACL (self-relative or
// absolute; without one, SYSTEM, Administrators and the creator get full access and everyone read
// access) and nMaxInstances hold for every later instance, whose own descriptor is not used. A
// further instance needs FILE_CREATE_PIPE_INSTANCE and its directions' rights from that DACL
// (else ERROR_ACCESS_DENIED, as with FILE_FLAG_FIRST_PIPE_INSTANCE) and a free place under the
// limit (else ERROR_PIPE_BUSY). The name lasts while any instance does. The DACL is checked at the
// client's CreateFileW too (ERROR_ACCESS_DENIED). FILE_FLAG_OVERLAPPED in the open mode allows
// overlapped calls.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, const SECURITY_ATTRIBUTES* lpSecurityAttributes);
// Waits for a client. A client that connected first gives FALSE with ERROR_PIPE_CONNECTED. With an
// OVERLAPPED (its hEvent required): FALSE with ERROR_IO_PENDING, then the event is set on
// completion. A client takes a listening instance (one just made, or waiting in ConnectNamedPipe);
// it gets ERROR_PIPE_BUSY when every instance is connected or disconnected, and an instance is
// disconnected after DisconnectNamedPipe until its next ConnectNamedPipe.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped);
// Ends the client's connection (its reads then see ERROR_BROKEN_PIPE, a pending flush returns).
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
// The connected client's process id (from the socket's peer credentials).
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId);
// ERROR_IO_INCOMPLETE while pending without bWait; the operation's own error once it ended
// (ERROR_OPERATION_ABORTED after CancelIoEx, ERROR_MORE_DATA, ERROR_BROKEN_PIPE).
BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped, DWORD* lpNumberOfBytesTransferred, BOOL bWait);
// Cancels the handle's pending operations (and a flush in progress on another thread); ERROR_NOT_FOUND
// when nothing is pending.
BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped);

}  // namespace w32
