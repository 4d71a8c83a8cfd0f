// Control side of COM: apartment counts, faults, classes, task-memory leaks, the GUID seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/sim/com.h"
#include "w32/types.h"

namespace w32::ctl {

struct Com {
  struct Fault {
    std::string what;  // "CoUninitialize without CoInitialize"
    DWORD thread = 0;
  };
  // Every misuse seen (tests assert this stays empty).
  static std::vector<Fault> faults();
  static void clearFaults();
  // The number of CoInitialize(Ex) calls not yet matched on a thread.
  static int initCount(DWORD tid);
  static void registerClass(const CLSID& clsid, w32::sim::ComFactory factory);
  static void unregisterClass(const CLSID& clsid);
  // Live CoTaskMemAlloc blocks.
  static std::size_t liveTaskMemBlocks();
  // Restarts the GUID sequence.
  static void seedGuids(std::uint64_t seed);
};

}  // namespace w32::ctl
