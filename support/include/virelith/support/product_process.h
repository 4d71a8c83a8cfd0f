// Finding the running client (Virelith) among the processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/process.h"

namespace paneforge {

// The client's name rule alone: the image name contains "virelith-" or is "virelith.exe" (any case).
bool IsProductProcessName(std::u16string_view exeFile);

// The Toolhelp entry of the first process (snapshot order) whose image name contains "virelith-"
// or is "virelith.exe" (any case) and that runs in the caller's session, as the caller's user, at
// medium integrity or above; an all-zero entry (process id 0) when there is none.
w32::PROCESSENTRY32W FindProductProcess();

// The same name rule for processes of the given session and user (a service running in session 0
// looks for the console user's client in the console session).
w32::PROCESSENTRY32W FindProductProcessFor(w32::DWORD session, const std::vector<w32::BYTE>& userSid);

// The running client's image path, from the process FindProductProcess finds.
std::optional<std::u16string> FindProductExecutablePath();

}  // namespace paneforge
