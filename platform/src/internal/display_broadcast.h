// The display-change messages a process hears from the shared topology.
#pragma once

namespace w32::detail {

// Starts this process's watcher of the topology (once): called when the process makes its first
// top-level window or a monitor's capture item.
void WatchDisplayChanges();

}  // namespace w32::detail
