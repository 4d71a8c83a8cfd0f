// Who may reach the machine-wide objects of the virtual display: the control device and the
// named shared textures. The interactive (console) user's processes at medium integrity or above,
// the system and the driver's service accounts may; low-integrity and non-interactive callers may not.
#pragma once

#include <string>

#include "w32/types.h"

namespace w32::sim::access {

bool CurrentProcessMayUseDisplayObjects();
bool ProcessMayUseDisplayObjects(DWORD pid);
// The current process's user SID as text ("" when unknown).
std::string CurrentUserSid();

}  // namespace w32::sim::access
