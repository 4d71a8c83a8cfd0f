// The threads of this process as the stand-in's Toolhelp snapshot lists them.
#pragma once

#include <set>

#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace testsupport {

inline std::set<w32::DWORD> ThreadsOfThisProcess() {
  std::set<w32::DWORD> out;
  w32::HANDLE snap = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPTHREAD, 0);
  if (snap == w32::INVALID_HANDLE_VALUE) return out;
  w32::THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const w32::DWORD self = w32::GetCurrentProcessId();
  for (w32::BOOL ok = w32::Thread32First(snap, &entry); ok; ok = w32::Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == self) out.insert(entry.th32ThreadID);
  w32::CloseHandle(snap);
  return out;
}

}  // namespace testsupport
