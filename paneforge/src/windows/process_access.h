// Whether the engine may touch a process: the integrity levels, the own elevation and the
// time-limited per-process cache of a checker's answer (the window manager's and the elevation
// monitor's).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "w32/types.h"

namespace paneforge {

// The integrity RID of the process's token (0x2000 medium, 0x3000 high); 0 when it cannot be read.
w32::DWORD GetTokenIntegrityLevel(w32::DWORD processId);
// 1: the process runs at a higher integrity level than the own one (or cannot be opened at all),
// 0: not, -1: cannot tell yet.
int GetProcessIntegrityLevel(w32::DWORD ownProcessId, w32::DWORD processId);

struct ElevationState {
  bool elevated = false;
  bool known = false;
};
ElevationState IsCurrentProcessElevated();

// Answers of a checker per process id for 600 s. No lock: one owner, one thread.
class ProcessAccessCache {
 public:
  using Checker = std::function<int(w32::DWORD ownProcessId, w32::DWORD processId)>;
  struct Result {
    bool value = false;
    bool valid = false;  // false: the checker had no answer (-1)
    bool fresh = false;  // the checker ran for this query
  };
  explicit ProcessAccessCache(Checker checker);
  Result Query(w32::DWORD ownProcessId, w32::DWORD processId) { return Query(ownProcessId, processId, Now()); }
  // As above at a time the caller read once for many queries (a pass's windows).
  Result Query(w32::DWORD ownProcessId, w32::DWORD processId, std::int64_t nowSeconds);
  static std::int64_t Now();  // the clock the entries are stamped with, in seconds
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t stampSeconds = 0;  // since 1970
    bool result = false;
  };
  // 64-bit FNV-1a over the id's four bytes.
  struct Fnv1a {
    std::size_t operator()(w32::DWORD id) const;
  };
  void Prune(std::int64_t now);

  Checker checker_;
  std::unordered_map<w32::DWORD, Entry, Fnv1a> entries_;
};

}  // namespace paneforge
