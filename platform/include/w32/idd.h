// IddCx: the indirect-display class extension as a user-mode display driver sees it. The driver
// host plays the operating system's side (monitor arrival into the display topology, mode queries,
// swap chains fed with frames from the host's control side).
#pragma once

#include <cstddef>

#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/types.h"
#include "w32/wdf.h"

namespace w32 {

W32_DECLARE_HANDLE(IDDCX_ADAPTER);
W32_DECLARE_HANDLE(IDDCX_MONITOR);
W32_DECLARE_HANDLE(IDDCX_SWAPCHAIN);

inline constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);

// --- adapter -------------------------------------------------------------------------------------
enum IDDCX_ADAPTER_FLAGS : UINT {
  IDDCX_ADAPTER_FLAGS_NONE = 0,
  IDDCX_ADAPTER_FLAGS_USE_SMALLEST_MODE = 1,
  IDDCX_ADAPTER_FLAGS_CAN_USE_MOVE_REGIONS = 2,
  IDDCX_ADAPTER_FLAGS_REMOTE_SESSION_DRIVER = 4,
  IDDCX_ADAPTER_FLAGS_PREFER_PHYSICAL_HW_CURSOR = 8,
  IDDCX_ADAPTER_FLAGS_CAN_PROCESS_FP16 = 0x40,
};

enum IDDCX_TRANSMISSION_TYPE : UINT {
  IDDCX_TRANSMISSION_TYPE_UNINITIALIZED = 0,
  IDDCX_TRANSMISSION_TYPE_WIRED_USB = 1,
  IDDCX_TRANSMISSION_TYPE_WIRED_OTHER = 2,
  IDDCX_TRANSMISSION_TYPE_WIRELESS_MIRACAST = 3,
  IDDCX_TRANSMISSION_TYPE_OTHER = 0xFFFFFFFF,
};

enum IDDCX_FEATURE_IMPLEMENTATION : UINT {
  IDDCX_FEATURE_IMPLEMENTATION_UNINITIALIZED = 0,
  IDDCX_FEATURE_IMPLEMENTATION_NONE = 1,
  IDDCX_FEATURE_IMPLEMENTATION_HARDWARE = 2,
  IDDCX_FEATURE_IMPLEMENTATION_SOFTWARE = 3,
};

struct IDDCX_ENDPOINT_VERSION {
  UINT Size;
  UINT MajorVer;
  UINT MinorVer;
  UINT Build;
  UINT SKU;
};

struct IDDCX_ENDPOINT_DIAGNOSTIC_INFO {
  UINT Size;
  IDDCX_TRANSMISSION_TYPE TransmissionType;
  LPCWSTR pEndPointFriendlyName;
  LPCWSTR pEndPointModelName;
  LPCWSTR pEndPointManufacturerName;
  IDDCX_ENDPOINT_VERSION* pHardwareVersion;
  IDDCX_ENDPOINT_VERSION* pFirmwareVersion;
  IDDCX_FEATURE_IMPLEMENTATION GammaSupport;
};

struct IDDCX_ADAPTER_CAPS {
  UINT Size;
  IDDCX_ADAPTER_FLAGS Flags;
  UINT64 MaxDisplayPipelineRate;
  UINT MaxMonitorsSupported;
  IDDCX_ENDPOINT_DIAGNOSTIC_INFO EndPointDiagnostics;
  UINT StaticDesktopReencodeFrameCount;
};

struct IDARG_IN_ADAPTER_INIT {
  WDFDEVICE WdfDevice;
  IDDCX_ADAPTER_CAPS* pCaps;
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
};
struct IDARG_OUT_ADAPTER_INIT {
  IDDCX_ADAPTER AdapterObject;
};
struct IDARG_IN_ADAPTER_INIT_FINISHED {
  NTSTATUS AdapterInitStatus;
};
struct IDARG_IN_ADAPTERSETRENDERADAPTER {
  LUID PreferredRenderAdapter;
};

// --- monitors and modes --------------------------------------------------------------------------
enum IDDCX_MONITOR_DESCRIPTION_TYPE : UINT {
  IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED = 0,
  IDDCX_MONITOR_DESCRIPTION_TYPE_EDID = 1,
};

struct IDDCX_MONITOR_DESCRIPTION {
  UINT Size;
  IDDCX_MONITOR_DESCRIPTION_TYPE Type;
  UINT DataSize;
  PVOID pData;
};

struct IDDCX_MONITOR_INFO {
  UINT Size;
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY MonitorType;
  UINT ConnectorIndex;
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  GUID MonitorContainerId;
};

struct IDARG_IN_MONITORCREATE {
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
  IDDCX_MONITOR_INFO* pMonitorInfo;
};
struct IDARG_OUT_MONITORCREATE {
  IDDCX_MONITOR MonitorObject;
};
struct IDARG_OUT_MONITORARRIVAL {
  LUID OsAdapterLuid;
  UINT OsTargetId;
};

enum IDDCX_MONITOR_MODE_ORIGIN : UINT {
  IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED = 0,
  IDDCX_MONITOR_MODE_ORIGIN_DRIVER = 1,
  IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR = 2,
};

enum IDDCX_BITS_PER_COMPONENT : UINT {
  IDDCX_BITS_PER_COMPONENT_NONE = 0,
  IDDCX_BITS_PER_COMPONENT_6 = 1,
  IDDCX_BITS_PER_COMPONENT_8 = 2,
  IDDCX_BITS_PER_COMPONENT_10 = 4,
  IDDCX_BITS_PER_COMPONENT_12 = 8,
  IDDCX_BITS_PER_COMPONENT_14 = 0x10,
  IDDCX_BITS_PER_COMPONENT_16 = 0x20,
};
constexpr IDDCX_BITS_PER_COMPONENT operator|(IDDCX_BITS_PER_COMPONENT a, IDDCX_BITS_PER_COMPONENT b) {
  return static_cast<IDDCX_BITS_PER_COMPONENT>(static_cast<UINT>(a) | static_cast<UINT>(b));
}

struct IDDCX_WIRE_BITS_PER_COMPONENT {
  IDDCX_BITS_PER_COMPONENT Rgb;
  IDDCX_BITS_PER_COMPONENT YCbCr444;
  IDDCX_BITS_PER_COMPONENT YCbCr422;
  IDDCX_BITS_PER_COMPONENT YCbCr420;
};

struct IDDCX_MONITOR_MODE {
  UINT Size;
  IDDCX_MONITOR_MODE_ORIGIN Origin;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
};
struct IDDCX_MONITOR_MODE2 {
  UINT Size;
  IDDCX_MONITOR_MODE_ORIGIN Origin;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
  IDDCX_WIRE_BITS_PER_COMPONENT BitsPerComponent;
};
struct IDDCX_TARGET_MODE {
  UINT Size;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  UINT64 RequiredBandwidth;
};
struct IDDCX_TARGET_MODE2 {
  UINT Size;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  UINT64 RequiredBandwidth;
  IDDCX_WIRE_BITS_PER_COMPONENT BitsPerComponent;
};

struct IDARG_IN_PARSEMONITORDESCRIPTION {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT MonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pMonitorModes;
};
struct IDARG_IN_PARSEMONITORDESCRIPTION2 {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT MonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE2* pMonitorModes;
};
struct IDARG_OUT_PARSEMONITORDESCRIPTION {
  UINT MonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};

struct IDARG_IN_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pDefaultMonitorModes;
};
struct IDARG_OUT_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};

struct IDARG_IN_QUERYTARGETMODES {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount;
  IDDCX_TARGET_MODE* pTargetModes;
};
struct IDARG_IN_QUERYTARGETMODES2 {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount;
  IDDCX_TARGET_MODE2* pTargetModes;
};
struct IDARG_OUT_QUERYTARGETMODES {
  UINT TargetModeBufferOutputCount;
};

enum IDDCX_PATH_FLAGS : UINT {
  IDDCX_PATH_FLAGS_NONE = 0,
  IDDCX_PATH_FLAGS_CHANGED = 1,
  IDDCX_PATH_FLAGS_ACTIVE = 2,
};
struct IDDCX_PATH {
  UINT Size;
  IDDCX_MONITOR MonitorObject;
  IDDCX_PATH_FLAGS Flags;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO TargetVideoSignalInfo;
};
struct IDDCX_PATH2 {
  UINT Size;
  IDDCX_MONITOR MonitorObject;
  IDDCX_PATH_FLAGS Flags;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO TargetVideoSignalInfo;
  IDDCX_WIRE_BITS_PER_COMPONENT WireFormat;
};
struct IDARG_IN_COMMITMODES {
  UINT PathCount;
  const IDDCX_PATH* pPaths;
};
struct IDARG_IN_COMMITMODES2 {
  UINT PathCount;
  const IDDCX_PATH2* pPaths;
};

enum IDDCX_TARGET_CAPS : UINT {
  IDDCX_TARGET_CAPS_NONE = 0,
  IDDCX_TARGET_CAPS_HIGH_COLOR_SPACE = 1,
  IDDCX_TARGET_CAPS_WIDE_COLOR_SPACE = 2,
  IDDCX_TARGET_CAPS_HARDWARE_HDR = 4,
};
struct IDARG_IN_QUERYTARGET_INFO {
  UINT ConnectorIndex;
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
};
struct IDARG_OUT_QUERYTARGET_INFO {
  IDDCX_TARGET_CAPS TargetCaps;
  IDDCX_WIRE_BITS_PER_COMPONENT DitheringSupport;
};

struct IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA {
  UINT Type;
  const void* pMetaData;
};
struct IDARG_IN_SET_GAMMARAMP {
  UINT Type;
  UINT GammaRampSizeInBytes;
  const void* pGammaRampData;
};

// --- swap chains ---------------------------------------------------------------------------------
struct IDARG_IN_SETSWAPCHAIN {
  IDDCX_SWAPCHAIN hSwapChain;
  HANDLE hNextSurfaceAvailable;  // auto-reset event, signalled when a frame waits
  LUID RenderAdapterLuid;
};
struct IDARG_IN_SWAPCHAINSETDEVICE {
  IDXGIDevice* pDevice;
};

struct IDDCX_METADATA {
  UINT Size;
  UINT PresentationFrameNumber;
  UINT DirtyRectCount;
  UINT MoveRegionCount;
  LARGE_INTEGER PresentDisplayQPCTime;
  IDXGIResource* pSurface;  // valid until the next acquire
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER {
  IDDCX_METADATA MetaData;
};

struct IDARG_IN_RELEASEANDACQUIREBUFFER2 {
  UINT Size;
  BOOL AcquireSystemMemoryBuffer;  // FALSE: a GPU surface
};
struct IDDCX_METADATA2 {
  UINT Size;
  UINT PresentationFrameNumber;
  UINT DirtyRectCount;
  UINT MoveRegionCount;
  LARGE_INTEGER PresentDisplayQPCTime;
  IDXGIResource* pSurface;
  DXGI_FORMAT SurfaceFormat;
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER2 {
  IDDCX_METADATA2 MetaData;
};

struct IDARG_IN_GETDIRTYRECTS {
  UINT DirtyRectInCount;
  RECT* pDirtyRects;
};
struct IDARG_OUT_GETDIRTYRECTS {
  UINT DirtyRectOutCount;
};

enum IDDCX_FRAME_STATUS : UINT {
  IDDCX_FRAME_STATUS_UNINITIALIZED = 0,
  IDDCX_FRAME_STATUS_COMPLETED = 1,
  IDDCX_FRAME_STATUS_DROPPED = 2,
  IDDCX_FRAME_STATUS_CANCELLED = 3,
  IDDCX_FRAME_STATUS_FAILED = 4,
};
struct IDDCX_FRAME_STATISTICS {
  UINT Size;
  UINT PresentationFrameNumber;
  IDDCX_FRAME_STATUS FrameStatus;
  LARGE_INTEGER FrameSemaphoreReleaseTime;
  LARGE_INTEGER FrameAcquireTime;
  LARGE_INTEGER ReadyToSendTime;
};
struct IDARG_IN_REPORTFRAMESTATISTICS {
  IDDCX_FRAME_STATISTICS FrameStatistics;
};

// --- the driver's callbacks ----------------------------------------------------------------------
using PFN_IDD_CX_DEVICE_IO_CONTROL = void (*)(WDFDEVICE Device, WDFREQUEST Request, size_t OutputBufferLength,
                                              size_t InputBufferLength, ULONG IoControlCode);
using PFN_IDD_CX_ADAPTER_INIT_FINISHED = NTSTATUS (*)(IDDCX_ADAPTER AdapterObject,
                                                      const IDARG_IN_ADAPTER_INIT_FINISHED* pInArgs);
using PFN_IDD_CX_ADAPTER_COMMIT_MODES = NTSTATUS (*)(IDDCX_ADAPTER AdapterObject, const IDARG_IN_COMMITMODES* pInArgs);
using PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION = NTSTATUS (*)(const IDARG_IN_PARSEMONITORDESCRIPTION* pInArgs,
                                                          IDARG_OUT_PARSEMONITORDESCRIPTION* pOutArgs);
using PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES = NTSTATUS (*)(
    IDDCX_MONITOR MonitorObject, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* pInArgs,
    IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* pOutArgs);
using PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES = NTSTATUS (*)(IDDCX_MONITOR MonitorObject,
                                                           const IDARG_IN_QUERYTARGETMODES* pInArgs,
                                                           IDARG_OUT_QUERYTARGETMODES* pOutArgs);
using PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN = NTSTATUS (*)(IDDCX_MONITOR MonitorObject,
                                                         const IDARG_IN_SETSWAPCHAIN* pInArgs);
using PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN = NTSTATUS (*)(IDDCX_MONITOR MonitorObject);
using PFN_IDD_CX_MONITOR_SET_GAMMA_RAMP = NTSTATUS (*)(IDDCX_MONITOR MonitorObject,
                                                       const IDARG_IN_SET_GAMMARAMP* pInArgs);
using PFN_IDD_CX_ADAPTER_QUERY_TARGET_INFO = NTSTATUS (*)(IDDCX_ADAPTER AdapterObject,
                                                          IDARG_IN_QUERYTARGET_INFO* pInArgs,
                                                          IDARG_OUT_QUERYTARGET_INFO* pOutArgs);
using PFN_IDD_CX_MONITOR_SET_DEFAULT_HDR_METADATA = NTSTATUS (*)(
    IDDCX_MONITOR MonitorObject, const IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA* pInArgs);
using PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION2 = NTSTATUS (*)(const IDARG_IN_PARSEMONITORDESCRIPTION2* pInArgs,
                                                           IDARG_OUT_PARSEMONITORDESCRIPTION* pOutArgs);
using PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES2 = NTSTATUS (*)(IDDCX_MONITOR MonitorObject,
                                                            const IDARG_IN_QUERYTARGETMODES2* pInArgs,
                                                            IDARG_OUT_QUERYTARGETMODES* pOutArgs);
using PFN_IDD_CX_ADAPTER_COMMIT_MODES2 = NTSTATUS (*)(IDDCX_ADAPTER AdapterObject,
                                                      const IDARG_IN_COMMITMODES2* pInArgs);

// Fields after EvtIddCxMonitorSetGammaRamp exist only in frameworks that know the second callback set.
struct IDD_CX_CLIENT_CONFIG {
  ULONG Size;
  PFN_IDD_CX_DEVICE_IO_CONTROL EvtIddCxDeviceIoControl;
  PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION EvtIddCxParseMonitorDescription;
  PFN_IDD_CX_ADAPTER_INIT_FINISHED EvtIddCxAdapterInitFinished;
  PFN_IDD_CX_ADAPTER_COMMIT_MODES EvtIddCxAdapterCommitModes;
  PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES EvtIddCxMonitorGetDefaultDescriptionModes;
  PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES EvtIddCxMonitorQueryTargetModes;
  PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN EvtIddCxMonitorAssignSwapChain;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN EvtIddCxMonitorUnassignSwapChain;
  PFN_IDD_CX_MONITOR_SET_GAMMA_RAMP EvtIddCxMonitorSetGammaRamp;
  PFN_IDD_CX_ADAPTER_QUERY_TARGET_INFO EvtIddCxAdapterQueryTargetInfo;
  PFN_IDD_CX_MONITOR_SET_DEFAULT_HDR_METADATA EvtIddCxMonitorSetDefaultHdrMetaData;
  PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION2 EvtIddCxParseMonitorDescription2;
  PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES2 EvtIddCxMonitorQueryTargetModes2;
  PFN_IDD_CX_ADAPTER_COMMIT_MODES2 EvtIddCxAdapterCommitModes2;
};
inline void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* c) {
  *c = IDD_CX_CLIENT_CONFIG{};
  c->Size = sizeof(IDD_CX_CLIENT_CONFIG);
}

// Feature probes against the framework in use (the host's configured IddCx version).
bool IddCxIsStructFieldAvailable(const char* structName, size_t fieldEnd);
bool IddCxIsFunctionAvailable(const char* functionName);
#define IDD_IS_FIELD_AVAILABLE(_struct, _field) \
  ::w32::IddCxIsStructFieldAvailable(#_struct, offsetof(_struct, _field) + sizeof(_struct::_field))
#define IDD_IS_FUNCTION_AVAILABLE(_function) ::w32::IddCxIsFunctionAvailable(#_function)

// --- the class extension's calls -----------------------------------------------------------------
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT DeviceInit, const IDD_CX_CLIENT_CONFIG* Config);
NTSTATUS IddCxDeviceInitialize(WDFDEVICE Device);
NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* pInArgs, IDARG_OUT_ADAPTER_INIT* pOutArgs);
NTSTATUS IddCxAdapterSetRenderAdapter(IDDCX_ADAPTER AdapterObject, const IDARG_IN_ADAPTERSETRENDERADAPTER* pInArgs);
NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER AdapterObject, const IDARG_IN_MONITORCREATE* pInArgs,
                            IDARG_OUT_MONITORCREATE* pOutArgs);
NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR MonitorObject, IDARG_OUT_MONITORARRIVAL* pOutArgs);
NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR MonitorObject);

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN SwapChainObject, const IDARG_IN_SWAPCHAINSETDEVICE* pInArgs);
// E_PENDING while no frame waits; DXGI_ERROR_ACCESS_LOST once the swap chain is lost.
HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN SwapChainObject,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* pOutArgs);
HRESULT IddCxSwapChainReleaseAndAcquireBuffer2(IDDCX_SWAPCHAIN SwapChainObject,
                                               const IDARG_IN_RELEASEANDACQUIREBUFFER2* pInArgs,
                                               IDARG_OUT_RELEASEANDACQUIREBUFFER2* pOutArgs);
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) with the full count when the buffer is short.
HRESULT IddCxSwapChainGetDirtyRects(IDDCX_SWAPCHAIN SwapChainObject, const IDARG_IN_GETDIRTYRECTS* pInArgs,
                                    IDARG_OUT_GETDIRTYRECTS* pOutArgs);
HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN SwapChainObject);
HRESULT IddCxSwapChainReportFrameStatistics(IDDCX_SWAPCHAIN SwapChainObject,
                                            const IDARG_IN_REPORTFRAMESTATISTICS* pInArgs);

}  // namespace w32
