// SetupAPI over the device table. Monitor devices come from the display topology: one per
// connected target, with its EDID in the device's registry key. Devices of other classes are
// added by the control side.
#pragma once

#include <cstddef>

#include "w32/types.h"
#include "w32/registry.h"

namespace w32 {

using DEVINST = DWORD;

inline constexpr GUID GUID_DEVCLASS_MONITOR = GuidFromString("{4D36E96E-E325-11CE-BFC1-08002BE10318}");

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

inline constexpr DWORD DICS_FLAG_GLOBAL = 0x00000001;
inline constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x00000002;
inline constexpr DWORD DIREG_DEV = 0x00000001;
inline constexpr DWORD DIREG_DRV = 0x00000002;

inline constexpr DWORD SPDRP_SERVICE = 0x00000004;

// The class installer's property change.
using DI_FUNCTION = DWORD;
inline constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x00000012;
inline constexpr DWORD DICS_ENABLE = 0x00000001;
inline constexpr DWORD DICS_DISABLE = 0x00000002;

// SetupAPI's own error codes.
inline constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
inline constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;
inline constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000204;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206;
inline constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

inline constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;
inline constexpr DWORD SPDRP_CAPABILITIES = 0x0000000F;

inline HDEVINFO const INVALID_HDEVINFO = reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(-1));
inline HKEY const INVALID_HKEY_VALUE = reinterpret_cast<HKEY>(static_cast<intptr_t>(-1));

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20);
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8);
struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);

HDEVINFO SetupDiGetClassDevsExA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags,
                                HDEVINFO DeviceInfoSet, LPCSTR MachineName, void* Reserved);
HDEVINFO SetupDiGetClassDevsExW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags,
                                HDEVINFO DeviceInfoSet, LPCWSTR MachineName, void* Reserved);
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, DWORD* RequiredSize);
// SPDRP_DEVICEDESC, SPDRP_FRIENDLYNAME, SPDRP_SERVICE (REG_SZ), SPDRP_HARDWAREID (REG_MULTI_SZ),
// SPDRP_CAPABILITIES.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       DWORD* PropertyRegDataType, BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                       DWORD* RequiredSize);
// The device's hardware key (DIREG_DEV) holds the monitor's "EDID" value. Close it with RegCloseKey.
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// DIF_PROPERTYCHANGE parameters (SP_PROPCHANGE_PARAMS, header size 8) for one device of the set.
BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   SP_CLASSINSTALL_HEADER* ClassInstallParams, DWORD ClassInstallParamsSize);
BOOL SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   SP_CLASSINSTALL_HEADER* ClassInstallParams, DWORD ClassInstallParamsSize);
// Applies the property change set before (ERROR_NO_CLASSINSTALL_PARAMS without one); needs an
// elevated or LocalSystem token (ERROR_ACCESS_DENIED). A disable takes effect at once (problem
// CM_PROB_DISABLED) or, when the control side says so, only after a restart.
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);

}  // namespace w32
