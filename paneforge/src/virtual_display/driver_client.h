// The one device-I/O path to the virtual display driver's control device: open, one
// DeviceIoControl, close. Callers keep their own log texts.
#pragma once

#include <cstdint>

#include "w32/types.h"

namespace paneforge::vdd {

struct DriverIoResult {
  bool opened = false;
  bool succeeded = false;
  w32::DWORD error = 0;          // GetLastError of the failing step
  w32::DWORD bytesReturned = 0;
};

// Opens `\\.\VirelithVirtualDisplay` for reading and writing, sends one buffered request and
// closes the handle again.
DriverIoResult DriverIoControl(w32::DWORD code, const void* input, w32::DWORD inputLength, void* output,
                               w32::DWORD outputLength);

}  // namespace paneforge::vdd
