#include "w32/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace w32 {

namespace {

thread_local DWORD t_lastError = 0;

struct MessageText {
  DWORD code;
  const char* text;  // without the trailing CR LF
};

// The English system texts, as the message table of the system holds them.
constexpr MessageText kWin32Texts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {22, "The device does not recognize the command."},
    {24, "The program issued a command but the command length is incorrect."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1305, "The revision level is unknown."},
    {1314, "A required privilege is not held by the client."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1400, "Invalid window handle."},
    {1401, "Invalid menu handle."},
    {1402, "Invalid cursor handle."},
    {1410, "Class already exists."},
    {1411, "Class does not exist."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {1461, "Invalid monitor handle."},
    {1629, "The data supplied is of the wrong type."},
    {1630, "Data of this type is not supported."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {4390, "The file or directory is not a reparse point."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
};

// HRESULTs outside FACILITY_WIN32 that have their own texts.
constexpr MessageText kHresultTexts[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x8000000Bu, "The operation attempted to access data outside the valid range"},
    {0x8000000Eu, "A method was called at an unexpected time."},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x8001010Eu, "The application called an interface that was marshalled for a different thread."},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x80040154u, "Class not registered"},
    {0x80040110u, "Class does not support aggregation (or class object is remote)"},
    {0x887A0001u, "The application made a call that is invalid. Either the parameters of the call or the state of "
                  "some object was incorrect.\r\nEnable the D3D debug layer in order to see details via debug "
                  "messages."},
    {0x887A0002u, "The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with the "
                  "specified ordinal."},
    {0x887A0004u, "The requested functionality is not supported by the device or the driver."},
    {0x887A0005u, "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
                  "appropriate action."},
    {0x887A0026u, "The desktop duplication interface is invalid. The desktop duplication interface typically "
                  "becomes invalid when a different type of image is displayed on the desktop."},
    {0x887A0027u, "The time-out interval elapsed before the next desktop frame was available."},
};

const char* FindText(DWORD id) {
  for (const auto& m : kHresultTexts)
    if (m.code == id) return m.text;
  DWORD code = id;
  // A FACILITY_WIN32 HRESULT reads as its Win32 code.
  if ((id & 0xFFFF0000u) == 0x80070000u) code = id & 0xFFFFu;
  for (const auto& m : kWin32Texts)
    if (m.code == code) return m.text;
  return nullptr;
}

struct NtMap {
  DWORD status;
  ULONG win32;
};
constexpr NtMap kNtToWin32[] = {
    {0x00000000u, 0},
    {0x00000102u, 258},  // STATUS_TIMEOUT
    {0x00000103u, 997},  // STATUS_PENDING
    {0x80000005u, 234},  // STATUS_BUFFER_OVERFLOW
    {0x80000011u, 170},  // STATUS_DEVICE_BUSY
    {0x8000001Au, 259},  // STATUS_NO_MORE_ENTRIES
    {0xC0000001u, 31},   // STATUS_UNSUCCESSFUL
    {0xC0000002u, 1},    // STATUS_NOT_IMPLEMENTED
    {0xC0000003u, 87},   // STATUS_INVALID_INFO_CLASS
    {0xC0000004u, 24},   // STATUS_INFO_LENGTH_MISMATCH
    {0xC0000005u, 998},  // STATUS_ACCESS_VIOLATION
    {0xC0000008u, 6},    // STATUS_INVALID_HANDLE
    {0xC000000Du, 87},   // STATUS_INVALID_PARAMETER
    {0xC000000Eu, 2},    // STATUS_NO_SUCH_DEVICE
    {0xC000000Fu, 2},    // STATUS_NO_SUCH_FILE
    {0xC0000010u, 1},    // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017u, 8},    // STATUS_NO_MEMORY
    {0xC0000022u, 5},    // STATUS_ACCESS_DENIED
    {0xC0000023u, 122},  // STATUS_BUFFER_TOO_SMALL
    {0xC0000034u, 2},    // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000035u, 183},  // STATUS_OBJECT_NAME_COLLISION
    {0xC000009Au, 1450}, // STATUS_INSUFFICIENT_RESOURCES
    {0xC00000A3u, 21},   // STATUS_DEVICE_NOT_READY
    {0xC00000BBu, 50},   // STATUS_NOT_SUPPORTED
    {0xC0000120u, 995},  // STATUS_CANCELLED
    {0xC0000184u, 22},   // STATUS_INVALID_DEVICE_STATE
    {0xC0000206u, 1784}, // STATUS_INVALID_BUFFER_SIZE
    {0xC0000225u, 1168}, // STATUS_NOT_FOUND
};

bool LanguageKnown(DWORD lang) {
  return lang == 0 || lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) ||
         lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT) || lang == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

// Builds the message text in UTF-8 (all texts are ASCII); false with the last error set on failure.
bool Compose(DWORD flags, DWORD id, DWORD lang, std::string& out) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE |
                                                         FORMAT_MESSAGE_ARGUMENT_ARRAY))) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  if (!LanguageKnown(lang)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return false;
  }
  const char* text = FindText(id);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
  }
  std::string s = text;
  if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && s.find('%') != std::string::npos) {
    // The system always passes IGNORE_INSERTS for texts with inserts; without arguments Windows fails.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (width == 0) {
    s += "\r\n";
  } else if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    // No line breaks at all: the line ends become blanks and the trailing one is dropped.
    std::string flat;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
        flat += ' ';
        ++i;
      } else {
        flat += s[i];
      }
    }
    s = flat;
  } else {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  out = std::move(s);
  return true;
}

template <class Ch>
DWORD Deliver(DWORD flags, const std::string& text, Ch* lpBuffer, DWORD nSize) {
  const std::size_t n = text.size();
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!lpBuffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::size_t cap = n + 1 > nSize ? n + 1 : nSize;
    auto* mem = static_cast<Ch*>(LocalAlloc(LMEM_ZEROINIT, cap * sizeof(Ch)));
    if (!mem) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) mem[i] = static_cast<Ch>(static_cast<unsigned char>(text[i]));
    mem[n] = 0;
    *reinterpret_cast<Ch**>(lpBuffer) = mem;
    return static_cast<DWORD>(n);
  }
  if (!lpBuffer || nSize < n + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) lpBuffer[i] = static_cast<Ch>(static_cast<unsigned char>(text[i]));
  lpBuffer[n] = 0;
  return static_cast<DWORD>(n);
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  const DWORD s = static_cast<DWORD>(status);
  for (const auto& m : kNtToWin32)
    if (m.status == s) return m.win32;
  // An NTSTATUS that wraps a Win32 code (FACILITY_NTWIN32) gives the code back.
  if ((s & 0xFFFF0000u) == 0xC0070000u) return s & 0xFFFFu;
  return ERROR_MR_MID_NOT_FOUND;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                     va_list*) {
  std::string text;
  if (!Compose(dwFlags, dwMessageId, dwLanguageId, text)) return 0;
  return Deliver(dwFlags, text, lpBuffer, nSize);
}

DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                     va_list*) {
  std::string text;
  if (!Compose(dwFlags, dwMessageId, dwLanguageId, text)) return 0;
  return Deliver(dwFlags, text, lpBuffer, nSize);
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(uBytes ? uBytes : 1, 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

}  // namespace w32
