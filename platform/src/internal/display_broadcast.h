// The display-change messages a process hears from the shared topology.
#pragma once

#include <vector>

#include "w32/types.h"

namespace w32::detail {

// This process's top-level windows, front to back.
std::vector<HWND> OwnTopLevelWindows();

// Starts this process's watcher of the topology (once), or has it follow a new sim root: called
// whenever the process makes a top-level window (`window`, which hears only later changes) or a
// monitor's capture item.
void WatchDisplayChanges(HWND window = nullptr);

}  // namespace w32::detail
