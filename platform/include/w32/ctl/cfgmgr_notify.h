// Control side of the configuration-manager notifications.
#pragma once

#include <string>

#include "w32/cfgmgr_notify.h"

namespace w32::ctl {

struct CfgMgrNotify {
  // Compares the topology's monitors with the last look now and delivers the changes; returns
  // when every callback queued so far has run. (A watcher does the same by itself every few
  // milliseconds of real time.)
  static void poll();
  // Delivers an event with this action and link to every device-interface registration of the
  // class, then waits for the callbacks.
  static void inject(CM_NOTIFY_ACTION action, const std::u16string& symbolicLink,
                     const GUID& classGuid = GUID_DEVINTERFACE_MONITOR);
  static std::size_t registrations();
};

}  // namespace w32::ctl
