// UMDF 2 / WDF: the framework calls a user-mode driver makes. The driver host
// (programs/driverhost, or a test process) plays the framework's side.
#pragma once

#include <cstddef>

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// Every framework handle is a WDFOBJECT; the typed handles keep mix-ups from compiling.
using WDFOBJECT = void*;
W32_DECLARE_HANDLE(WDFDRIVER);
W32_DECLARE_HANDLE(WDFDEVICE);
W32_DECLARE_HANDLE(WDFREQUEST);
W32_DECLARE_HANDLE(WDFWAITLOCK);
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

enum WDF_EXECUTION_LEVEL : UINT {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent = 1,
  WdfExecutionLevelPassive = 2,
  WdfExecutionLevelDispatch = 3,
};

enum WDF_SYNCHRONIZATION_SCOPE : UINT {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent = 1,
  WdfSynchronizationScopeDevice = 2,
  WdfSynchronizationScopeQueue = 3,
  WdfSynchronizationScopeNone = 4,
};

enum WDF_POWER_DEVICE_STATE : UINT {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0 = 1,
  WdfPowerDeviceD1 = 2,
  WdfPowerDeviceD2 = 3,
  WdfPowerDeviceD3 = 4,
  WdfPowerDeviceD3Final = 5,
  WdfPowerDevicePrepareForHibernation = 6,
};

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  const char* ContextName;
  size_t ContextSize;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT Object);

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* a) {
  *a = WDF_OBJECT_ATTRIBUTES{};
  a->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}
inline WDF_OBJECT_ATTRIBUTES* const WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr WDFOBJECT WDF_NO_HANDLE = nullptr;

// The framework's context memory is zero-filled and lives as long as the object.
void* WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Declares the type info "_WDF_<type>_TYPE_INFO" (named exactly like the type) and the accessor.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                              \
  inline const ::w32::WDF_OBJECT_CONTEXT_TYPE_INFO _WDF_##_contexttype##_TYPE_INFO = {                   \
      sizeof(::w32::WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype)};                \
  inline _contexttype* _castingfunction(::w32::WDFOBJECT Handle) {                                       \
    return static_cast<_contexttype*>(                                                                   \
        ::w32::WdfObjectGetTypedContextWorker(Handle, &_WDF_##_contexttype##_TYPE_INFO));                \
  }
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) \
  WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
  do {                                                                     \
    ::w32::WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                        \
    (_attributes)->ContextTypeInfo = &_WDF_##_contexttype##_TYPE_INFO;     \
  } while (0)

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER Driver);

struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  *c = WDF_DRIVER_CONFIG{};
  c->Size = sizeof(WDF_DRIVER_CONFIG);
  c->EvtDriverDeviceAdd = add;
}

using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);

struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
};
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* c) {
  *c = WDF_PNPPOWER_EVENT_CALLBACKS{};
  c->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, WDF_DRIVER_CONFIG* DriverConfig, WDFDRIVER* Driver);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            WDF_PNPPOWER_EVENT_CALLBACKS* PnpPowerEventCallbacks);
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
// "\DosDevices\Global\<name>" makes the device reachable from user mode as "\\.\<name>".
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// A null timeout waits without limit; a zero timeout only tries.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, LONGLONG* Timeout);
void WdfWaitLockRelease(WDFWAITLOCK Lock);

void WdfObjectDelete(WDFOBJECT Object);

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length);
void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);

}  // namespace w32
