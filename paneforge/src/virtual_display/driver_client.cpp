#include "virtual_display/driver_client.h"

#include "w32/device.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/sync.h"

using namespace w32;

namespace paneforge::vdd {

DriverIoResult DriverIoControl(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength) {
  DriverIoResult r;
  HANDLE h = CreateFileA("\\\\.\\VirelithVirtualDisplay", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    r.error = GetLastError();
    return r;
  }
  r.opened = true;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(input), inputLength, output, outputLength, &returned, nullptr);
  r.error = ok ? 0 : GetLastError();
  CloseHandle(h);
  r.succeeded = ok != FALSE;
  r.bytesReturned = returned;
  return r;
}

}  // namespace paneforge::vdd
