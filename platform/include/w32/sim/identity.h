// Who the current process runs as, as far as the core areas need it (registry HKCU, HKLM writes,
// known folders, the profile variables). Answered from the process's token (w32/sim/proc.h).
#pragma once

#include <string>

namespace w32::sim {

// True for an elevated token, LocalSystem or high integrity (defined with the token area).
bool CurrentTokenIsElevatedOrSystem();
// The token user's SID.
std::string CurrentUserSid();
// The account name of a SID: config.json "users" [{"name","sid"}], "SYSTEM" for S-1-5-18, else "User".
std::string UserNameOfSid(const std::string& sid);

}  // namespace w32::sim
