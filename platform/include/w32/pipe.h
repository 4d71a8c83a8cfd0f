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

// One instance per name at a time (a second gives ERROR_PIPE_BUSY); message type only. The
// descriptor's DACL (self-relative or absolute) is checked at the client's CreateFileW
// (ERROR_ACCESS_DENIED); without one, SYSTEM, Administrators and the creator get full access and
// everyone read access. FILE_FLAG_OVERLAPPED in the open mode allows overlapped calls.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, const SECURITY_ATTRIBUTES* lpSecurityAttributes);
// Waits for a client. A client that connected first gives FALSE with ERROR_PIPE_CONNECTED. With an
// OVERLAPPED (its hEvent required): FALSE with ERROR_IO_PENDING, then the event is set on
// completion. Clients get ERROR_PIPE_BUSY while a client is connected and after a disconnect until
// the next ConnectNamedPipe.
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
