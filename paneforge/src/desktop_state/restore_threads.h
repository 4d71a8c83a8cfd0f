// How layout-restore threads are started: as owned detached work, one per window. Tests replace
// the starter to see a pass survive threads that cannot be started.
#pragma once

#include <functional>
#include <string>

#include "virelith/support/detached_work.h"

namespace paneforge::restore_threads {

using Starter = std::function<bool(std::string name, std::function<void(const StopToken&)> work)>;

// An empty starter puts the owned detached work back.
void SetStarter(Starter starter);
bool Start(std::string name, std::function<void(const StopToken&)> work);

}  // namespace paneforge::restore_threads
