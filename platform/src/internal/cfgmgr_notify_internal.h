// Between the notifications and their control side (same process).
#pragma once

#include <cstddef>
#include <string>

#include "w32/cfgmgr_notify.h"

namespace w32::cfgnotify {
void Poll();
void Inject(CM_NOTIFY_ACTION action, const std::u16string& symbolicLink, const GUID& classGuid);
std::size_t Registrations();
}  // namespace w32::cfgnotify
