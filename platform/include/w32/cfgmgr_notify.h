// Configuration-manager notifications for device interfaces (the monitor interface). Arrivals
// and removals follow the monitors of the shared display topology: a monitor whose device path
// becomes visible arrives, one that leaves the topology (or loses its path) is removed. Callbacks
// run on the layer's notification thread, with the interface's symbolic link in UTF-16.
#pragma once

#include "w32/cfgmgr.h"
#include "w32/types.h"

namespace w32 {

inline constexpr CONFIGRET CR_FAILURE = 0x00000013;
inline constexpr CONFIGRET CR_INVALID_DATA = 0x0000001F;

inline constexpr GUID GUID_DEVINTERFACE_MONITOR = GuidFromString("{E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}");

W32_DECLARE_HANDLE(HCMNOTIFICATION);

enum CM_NOTIFY_FILTER_TYPE : DWORD {
  CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
  CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE = 1,
  CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE = 2,
};

enum CM_NOTIFY_ACTION : DWORD {
  CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
  CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1,
  CM_NOTIFY_ACTION_DEVICEQUERYREMOVE = 2,
  CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED = 3,
  CM_NOTIFY_ACTION_DEVICEREMOVEPENDING = 4,
  CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE = 5,
  CM_NOTIFY_ACTION_DEVICECUSTOMEVENT = 6,
  CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED = 7,
  CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED = 8,
  CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED = 9,
};

struct CM_NOTIFY_FILTER {
  DWORD cbSize;
  DWORD Flags;
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  union {
    struct {
      GUID ClassGuid;
    } DeviceInterface;
    struct {
      HANDLE hTarget;
    } DeviceHandle;
    struct {
      WCHAR InstanceId[200];
    } DeviceInstance;
  } u;
};
static_assert(sizeof(CM_NOTIFY_FILTER) == 416);

struct CM_NOTIFY_EVENT_DATA {
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  union {
    struct {
      GUID ClassGuid;
      WCHAR SymbolicLink[1];  // NUL-terminated, as long as the event data size allows
    } DeviceInterface;
  } u;
};

using PCM_NOTIFY_CALLBACK = DWORD (*)(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                      CM_NOTIFY_EVENT_DATA* EventData, DWORD EventDataSize);

// Device-interface filters only (cbSize 416, Flags 0); others: CR_INVALID_DATA.
CONFIGRET CM_Register_Notification(const CM_NOTIFY_FILTER* pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   HCMNOTIFICATION* pNotifyContext);
// Waits for callbacks of the registration in flight. Called from inside one of its own callbacks
// it would wait for itself: it reports that on stderr and returns CR_FAILURE.
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);

}  // namespace w32
