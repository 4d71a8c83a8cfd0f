// Whether the engine may touch a process: the integrity check and its per-process cache.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>

#include "w32/types.h"

namespace paneforge {

// 1: the process must be left alone (higher integrity), 0: accessible, -1: cannot tell.
int IsProcessHigherIntegrity(w32::DWORD ownProcessId, w32::DWORD processId);
std::optional<bool> IsCurrentProcessElevated();

// Answers of a checker per process id, valid for 600 s. No lock: one owner, one thread.
class ProcessAccessCache {
 public:
  using Checker = std::function<int(w32::DWORD ownProcessId, w32::DWORD processId)>;
  struct Result {
    bool answer = false;
    bool known = false;
    bool fresh = false;
  };
  explicit ProcessAccessCache(Checker checker) : checker_(std::move(checker)) {}
  Result Query(w32::DWORD ownProcessId, w32::DWORD processId);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    w32::DWORD processId = 0;
    bool answer = false;
    std::int64_t storedAt = 0;  // whole seconds
  };
  void Sweep(std::int64_t now);

  Checker checker_;
  std::list<Entry> entries_;
};

}  // namespace paneforge
