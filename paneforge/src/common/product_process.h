// Finding the running client (Virelith) among the processes.
#pragma once

#include <optional>
#include <string>

#include "w32/process.h"

namespace paneforge {

// The Toolhelp entry of the first process (snapshot order) whose image name contains "virelith-"
// or is "virelith.exe" (any case) and that runs in the caller's session, as the caller's user, at
// medium integrity or above; an all-zero entry (process id 0) when there is none.
w32::PROCESSENTRY32W FindProductProcess();

// The running client's image path, from the process FindProductProcess finds.
std::optional<std::u16string> FindProductExecutablePath();

}  // namespace paneforge
