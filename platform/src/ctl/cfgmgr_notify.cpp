#include "w32/ctl/cfgmgr_notify.h"

#include "../internal/cfgmgr_notify_internal.h"

namespace w32::ctl {

void CfgMgrNotify::poll() { cfgnotify::Poll(); }
void CfgMgrNotify::inject(CM_NOTIFY_ACTION action, const std::u16string& symbolicLink, const GUID& classGuid) {
  cfgnotify::Inject(action, symbolicLink, classGuid);
}
std::size_t CfgMgrNotify::registrations() { return cfgnotify::Registrations(); }

}  // namespace w32::ctl
