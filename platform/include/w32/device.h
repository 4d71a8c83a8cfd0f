// Device handles: `\\.\<name>` opened with CreateFileA/W (the files area hands those names here)
// and DeviceIoControl. Devices are served over the sim root's `device/<lower-case name>` socket by
// their host (the driver host for the virtual display), or by in-process endpoints of the control side.
#pragma once

#include "w32/types.h"

namespace w32 {

struct OVERLAPPED;

inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;

// A failing completion status gives FALSE with the Win32 code Windows maps it to.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, OVERLAPPED* lpOverlapped);

}  // namespace w32
