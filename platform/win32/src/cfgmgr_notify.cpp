// Device-interface notifications (cfgmgr32, Windows 8 and later).
#include "w32/cfgmgr.h"
#include "w32/cfgmgr_notify.h"

#include "late_bound.h"

namespace w32 {

namespace {

// CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION)
using RegisterFn = ::DWORD(WINAPI*)(::PCM_NOTIFY_FILTER, void*, void*, void**);
// CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION)
using UnregisterFn = ::DWORD(WINAPI*)(void*);

constexpr CONFIGRET kCallNotImplemented = 0x00000034;  // CR_CALL_NOT_IMPLEMENTED

template <class Fn>
Fn Resolve(const char* name) {
  // Wine 8 has no working implementation: its entry ends the calling process.
  if (win::UnderWine()) return nullptr;
  return win::LateBound<Fn>(L"cfgmgr32.dll", name);
}

}  // namespace


// Under Wine the registration succeeds and nothing is ever notified: its displays never arrive or
// go (a Windows without the call answers CR_CALL_NOT_IMPLEMENTED). README.md lists the difference.
char g_wineRegistration;

CONFIGRET CM_Register_Notification(const CM_NOTIFY_FILTER* pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   HCMNOTIFICATION* pNotifyContext) {
  static const auto fn = Resolve<RegisterFn>("CM_Register_Notification");
  if (!fn && win::UnderWine() && pFilter && pCallback && pNotifyContext) {
    *pNotifyContext = reinterpret_cast<HCMNOTIFICATION>(&g_wineRegistration);
    return CR_SUCCESS;
  }
  if (!fn) return kCallNotImplemented;
  return fn(win::Conv<::PCM_NOTIFY_FILTER>(pFilter), pContext, reinterpret_cast<void*>(pCallback),
            reinterpret_cast<void**>(pNotifyContext));
}

CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
  static const auto fn = Resolve<UnregisterFn>("CM_Unregister_Notification");
  if (!fn && NotifyContext == reinterpret_cast<HCMNOTIFICATION>(&g_wineRegistration)) return CR_SUCCESS;
  if (!fn) return kCallNotImplemented;
  return fn(NotifyContext);
}

}  // namespace w32
