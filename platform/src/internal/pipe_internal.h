// What the files area dispatches to named-pipe ends.
#pragma once

#include "w32/files.h"

namespace w32::detail::pipes {

struct PipeIo {
  virtual ~PipeIo() = default;
  virtual BOOL ReadAny(void* buf, DWORD n, DWORD* got, OVERLAPPED* ov) = 0;
  virtual BOOL WriteAny(const void* buf, DWORD n, DWORD* put, OVERLAPPED* ov) = 0;
  virtual BOOL Flush() = 0;
};

}  // namespace w32::detail::pipes
