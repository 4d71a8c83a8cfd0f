// Configuration manager calls on device nodes of the device table (monitors for now).
#pragma once

#include "w32/setupapi.h"

namespace w32 {

inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
inline constexpr CONFIGRET CR_INVALID_DEVINST = CR_INVALID_DEVNODE;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;
inline constexpr CONFIGRET CR_INVALID_PROPERTY = 0x00000013;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x00000025;

inline constexpr ULONG CM_DRP_DEVICEDESC = 0x00000001;
inline constexpr ULONG CM_DRP_HARDWAREID = 0x00000002;
inline constexpr ULONG CM_DRP_CLASSGUID = 0x00000009;
inline constexpr ULONG CM_DRP_CAPABILITIES = 0x00000010;
inline constexpr ULONG CM_DRP_FRIENDLYNAME = 0x0000000D;

inline constexpr ULONG CM_DEVCAP_LOCKSUPPORTED = 0x00000001;
inline constexpr ULONG CM_DEVCAP_EJECTSUPPORTED = 0x00000002;
inline constexpr ULONG CM_DEVCAP_REMOVABLE = 0x00000004;
inline constexpr ULONG CM_DEVCAP_SILENTINSTALL = 0x00000040;

inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;

inline constexpr ULONG MAX_DEVICE_ID_LEN = 200;

inline constexpr ULONG CM_PROB_DISABLED = 22;

inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = GuidFromString("{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x00000000;
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x00000001;

CONFIGRET CM_Get_DevNode_Status(ULONG* pulStatus, ULONG* pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType, void* Buffer,
                                            ULONG* pulLength, ULONG ulFlags);
CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, LPSTR Buffer, ULONG BufferLen, ULONG ulFlags);
CONFIGRET CM_Get_Device_ID_Size(ULONG* pulLen, DEVINST dnDevInst, ULONG ulFlags);

// The symbolic links of the interfaces of a class that the control side added (present ones, or
// all with CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES), as a list of NUL-terminated paths ended by an
// empty one; the size counts characters (1 for an empty list). A device id narrows nothing here
// (pass null). A short buffer gives CR_BUFFER_SMALL.
CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, const GUID* InterfaceClassGuid, LPCWSTR pDeviceID,
                                             ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* InterfaceClassGuid, LPCWSTR pDeviceID, LPWSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags);

}  // namespace w32
