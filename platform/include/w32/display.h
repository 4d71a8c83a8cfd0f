// Display configuration (CCD), legacy display devices and settings, monitors and DPI.
// Records keep Windows's member names, order and x64 layout; sizes are checked below.
// All calls read and change one machine-wide topology kept in the sim root.
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32 {

struct RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
static_assert(sizeof(RECTL) == 16);

// ---------------------------------------------------------------------------------------------
// Connecting and Configuring Displays

inline constexpr UINT32 QDC_ALL_PATHS = 0x00000001;
inline constexpr UINT32 QDC_ONLY_ACTIVE_PATHS = 0x00000002;
inline constexpr UINT32 QDC_DATABASE_CURRENT = 0x00000004;
inline constexpr UINT32 QDC_VIRTUAL_MODE_AWARE = 0x00000010;
inline constexpr UINT32 QDC_INCLUDE_HMD = 0x00000020;

inline constexpr UINT32 SDC_TOPOLOGY_INTERNAL = 0x00000001;
inline constexpr UINT32 SDC_TOPOLOGY_CLONE = 0x00000002;
inline constexpr UINT32 SDC_TOPOLOGY_EXTEND = 0x00000004;
inline constexpr UINT32 SDC_TOPOLOGY_EXTERNAL = 0x00000008;
inline constexpr UINT32 SDC_TOPOLOGY_SUPPLIED = 0x00000010;
inline constexpr UINT32 SDC_USE_DATABASE_CURRENT = 0x0000000F;
inline constexpr UINT32 SDC_USE_SUPPLIED_DISPLAY_CONFIG = 0x00000020;
inline constexpr UINT32 SDC_VALIDATE = 0x00000040;
inline constexpr UINT32 SDC_APPLY = 0x00000080;
inline constexpr UINT32 SDC_NO_OPTIMIZATION = 0x00000100;
inline constexpr UINT32 SDC_SAVE_TO_DATABASE = 0x00000200;
inline constexpr UINT32 SDC_ALLOW_CHANGES = 0x00000400;
inline constexpr UINT32 SDC_PATH_PERSIST_IF_REQUIRED = 0x00000800;
inline constexpr UINT32 SDC_FORCE_MODE_ENUMERATION = 0x00001000;
inline constexpr UINT32 SDC_ALLOW_PATH_ORDER_CHANGES = 0x00002000;
inline constexpr UINT32 SDC_VIRTUAL_MODE_AWARE = 0x00008000;

inline constexpr UINT32 DISPLAYCONFIG_PATH_ACTIVE = 0x00000001;
inline constexpr UINT32 DISPLAYCONFIG_PATH_PREFERRED_UNSCALED = 0x00000004;
inline constexpr UINT32 DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE = 0x00000008;

inline constexpr UINT32 DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFF;
inline constexpr UINT32 DISPLAYCONFIG_PATH_TARGET_MODE_IDX_INVALID = 0xFFFF;
inline constexpr UINT32 DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID = 0xFFFF;
inline constexpr UINT32 DISPLAYCONFIG_PATH_SOURCE_MODE_IDX_INVALID = 0xFFFF;
inline constexpr UINT32 DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID = 0xFFFF;

inline constexpr UINT32 DISPLAYCONFIG_SOURCE_IN_USE = 0x00000001;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_IN_USE = 0x00000001;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_FORCIBLE = 0x00000002;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_FORCED_AVAILABILITY_BOOT = 0x00000004;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_FORCED_AVAILABILITY_PATH = 0x00000008;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_FORCED_AVAILABILITY_SYSTEM = 0x00000010;
inline constexpr UINT32 DISPLAYCONFIG_TARGET_IS_HMD = 0x00000020;

// The C enums of the Windows headers are 32-bit; fixed underlying types keep that here.
enum DISPLAYCONFIG_TOPOLOGY_ID : UINT32 {
  DISPLAYCONFIG_TOPOLOGY_INTERNAL = 0x00000001,
  DISPLAYCONFIG_TOPOLOGY_CLONE = 0x00000002,
  DISPLAYCONFIG_TOPOLOGY_EXTEND = 0x00000004,
  DISPLAYCONFIG_TOPOLOGY_EXTERNAL = 0x00000008,
  DISPLAYCONFIG_TOPOLOGY_FORCE_UINT32 = 0xFFFFFFFF,
};

enum DISPLAYCONFIG_MODE_INFO_TYPE : UINT32 {
  DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1,
  DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2,
  DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE = 3,
  DISPLAYCONFIG_MODE_INFO_TYPE_FORCE_UINT32 = 0xFFFFFFFF,
};

enum DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY : UINT32 {
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER = 0xFFFFFFFF,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15 = 0,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_SVIDEO = 1,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_COMPOSITE_VIDEO = 2,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_COMPONENT_VIDEO = 3,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DVI = 4,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_LVDS = 6,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_D_JPN = 8,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_SDI = 9,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED = 11,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_UDI_EXTERNAL = 12,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_UDI_EMBEDDED = 13,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_SDTVDONGLE = 14,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_MIRACAST = 15,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED = 16,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL = 17,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_USB_TUNNEL = 18,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL = 0x80000000,
};

enum DISPLAYCONFIG_ROTATION : UINT32 {
  DISPLAYCONFIG_ROTATION_IDENTITY = 1,
  DISPLAYCONFIG_ROTATION_ROTATE90 = 2,
  DISPLAYCONFIG_ROTATION_ROTATE180 = 3,
  DISPLAYCONFIG_ROTATION_ROTATE270 = 4,
  DISPLAYCONFIG_ROTATION_FORCE_UINT32 = 0xFFFFFFFF,
};

enum DISPLAYCONFIG_SCALING : UINT32 {
  DISPLAYCONFIG_SCALING_IDENTITY = 1,
  DISPLAYCONFIG_SCALING_CENTERED = 2,
  DISPLAYCONFIG_SCALING_STRETCHED = 3,
  DISPLAYCONFIG_SCALING_ASPECTRATIOCENTEREDMAX = 4,
  DISPLAYCONFIG_SCALING_CUSTOM = 5,
  DISPLAYCONFIG_SCALING_PREFERRED = 128,
  DISPLAYCONFIG_SCALING_FORCE_UINT32 = 0xFFFFFFFF,
};

enum DISPLAYCONFIG_SCANLINE_ORDERING : UINT32 {
  DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED = 0,
  DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1,
  DISPLAYCONFIG_SCANLINE_ORDERING_INTERLACED = 2,
  DISPLAYCONFIG_SCANLINE_ORDERING_INTERLACED_UPPERFIELDFIRST = 2,
  DISPLAYCONFIG_SCANLINE_ORDERING_INTERLACED_LOWERFIELDFIRST = 3,
  DISPLAYCONFIG_SCANLINE_ORDERING_FORCE_UINT32 = 0xFFFFFFFF,
};

enum DISPLAYCONFIG_PIXELFORMAT : UINT32 {
  DISPLAYCONFIG_PIXELFORMAT_8BPP = 1,
  DISPLAYCONFIG_PIXELFORMAT_16BPP = 2,
  DISPLAYCONFIG_PIXELFORMAT_24BPP = 3,
  DISPLAYCONFIG_PIXELFORMAT_32BPP = 4,
  DISPLAYCONFIG_PIXELFORMAT_NONGDI = 5,
  DISPLAYCONFIG_PIXELFORMAT_FORCE_UINT32 = 0xFFFFFFFF,
};

// Signed: the undocumented DPI packets use negative types.
enum DISPLAYCONFIG_DEVICE_INFO_TYPE : INT32 {
  DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1,
  DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2,
  DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE = 3,
  DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME = 4,
  DISPLAYCONFIG_DEVICE_INFO_SET_TARGET_PERSISTENCE = 5,
  DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_BASE_TYPE = 6,
  DISPLAYCONFIG_DEVICE_INFO_GET_SUPPORT_VIRTUAL_RESOLUTION = 7,
  DISPLAYCONFIG_DEVICE_INFO_SET_SUPPORT_VIRTUAL_RESOLUTION = 8,
  DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO = 9,
  DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE = 10,
  DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL = 11,
  // Used by Windows's own display settings; not in the published headers.
  DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE = -3,
  DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE = -4,
  DISPLAYCONFIG_DEVICE_INFO_FORCE_UINT32 = -1,
};

struct DISPLAYCONFIG_RATIONAL {
  UINT32 Numerator;
  UINT32 Denominator;
};
static_assert(sizeof(DISPLAYCONFIG_RATIONAL) == 8);

struct DISPLAYCONFIG_2DREGION {
  UINT32 cx;
  UINT32 cy;
};
static_assert(sizeof(DISPLAYCONFIG_2DREGION) == 8);

struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  UINT64 pixelRate;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;
  union {
    struct {
      UINT32 videoStandard : 16;
      UINT32 vSyncFreqDivider : 6;
      UINT32 reserved : 10;
    } AdditionalSignalInfo;
    UINT32 videoStandard;
  };
  DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
};
static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);
static_assert(offsetof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO, vSyncFreq) == 16);
static_assert(offsetof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO, scanLineOrdering) == 44);

struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_MODE) == 48);

struct DISPLAYCONFIG_SOURCE_MODE {
  UINT32 width;
  UINT32 height;
  DISPLAYCONFIG_PIXELFORMAT pixelFormat;
  POINTL position;
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_MODE) == 20);
static_assert(offsetof(DISPLAYCONFIG_SOURCE_MODE, position) == 12);

struct DISPLAYCONFIG_DESKTOP_IMAGE_INFO {
  POINTL PathSourceSize;
  RECTL DesktopImageRegion;
  RECTL DesktopImageClip;
};
static_assert(sizeof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO) == 40);

struct DISPLAYCONFIG_MODE_INFO {
  DISPLAYCONFIG_MODE_INFO_TYPE infoType;
  UINT32 id;
  LUID adapterId;
  union {
    DISPLAYCONFIG_TARGET_MODE targetMode;
    DISPLAYCONFIG_SOURCE_MODE sourceMode;
    DISPLAYCONFIG_DESKTOP_IMAGE_INFO desktopImageInfo;
  };
};
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);
static_assert(offsetof(DISPLAYCONFIG_MODE_INFO, adapterId) == 8);
static_assert(offsetof(DISPLAYCONFIG_MODE_INFO, targetMode) == 16);
static_assert(offsetof(DISPLAYCONFIG_MODE_INFO, sourceMode) == 16);

// With QDC_VIRTUAL_MODE_AWARE the index word splits into two 16-bit halves (low half first).
struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT32 id;
  union {
    UINT32 modeInfoIdx;
    struct {
      UINT32 cloneGroupId : 16;
      UINT32 sourceModeInfoIdx : 16;
    };
  };
  UINT32 statusFlags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_SOURCE_INFO) == 20);
static_assert(offsetof(DISPLAYCONFIG_PATH_SOURCE_INFO, modeInfoIdx) == 12);

struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT32 id;
  union {
    UINT32 modeInfoIdx;
    struct {
      UINT32 desktopModeInfoIdx : 16;
      UINT32 targetModeInfoIdx : 16;
    };
  };
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY outputTechnology;
  DISPLAYCONFIG_ROTATION rotation;
  DISPLAYCONFIG_SCALING scaling;
  DISPLAYCONFIG_RATIONAL refreshRate;
  DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
  BOOL targetAvailable;
  UINT32 statusFlags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_TARGET_INFO) == 48);
static_assert(offsetof(DISPLAYCONFIG_PATH_TARGET_INFO, refreshRate) == 28);
static_assert(offsetof(DISPLAYCONFIG_PATH_TARGET_INFO, targetAvailable) == 40);

struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  UINT32 flags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, targetInfo) == 20);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, flags) == 68);

struct DISPLAYCONFIG_DEVICE_INFO_HEADER {
  DISPLAYCONFIG_DEVICE_INFO_TYPE type;
  UINT32 size;
  LUID adapterId;
  UINT32 id;
};
static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);

struct DISPLAYCONFIG_SOURCE_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  WCHAR viewGdiDeviceName[32];
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);

struct DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS {
  union {
    struct {
      UINT32 friendlyNameFromEdid : 1;
      UINT32 friendlyNameForced : 1;
      UINT32 edidIdsValid : 1;
      UINT32 reserved : 29;
    };
    UINT32 value;
  };
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS) == 4);

struct DISPLAYCONFIG_TARGET_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS flags;
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY outputTechnology;
  WORD edidManufactureId;  // UINT16
  WORD edidProductCodeId;  // UINT16
  UINT32 connectorInstance;
  WCHAR monitorFriendlyDeviceName[64];
  WCHAR monitorDevicePath[128];
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(offsetof(DISPLAYCONFIG_TARGET_DEVICE_NAME, monitorFriendlyDeviceName) == 36);
static_assert(offsetof(DISPLAYCONFIG_TARGET_DEVICE_NAME, monitorDevicePath) == 164);

struct DISPLAYCONFIG_ADAPTER_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  WCHAR adapterDevicePath[128];
};
static_assert(sizeof(DISPLAYCONFIG_ADAPTER_NAME) == 276);

// DPI scale of a source as steps relative to its recommended scale (type -3, 32 bytes).
struct DISPLAYCONFIG_SOURCE_DPI_SCALE_GET {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  INT32 minScaleRel;
  INT32 curScaleRel;
  INT32 maxScaleRel;
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET) == 32);
static_assert(offsetof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET, minScaleRel) == 20);

// Sets the DPI scale of a source (type -4, 24 bytes).
struct DISPLAYCONFIG_SOURCE_DPI_SCALE_SET {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  INT32 scaleRel;
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET) == 24);
static_assert(offsetof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET, scaleRel) == 20);

LONG GetDisplayConfigBufferSizes(UINT32 flags, UINT32* numPathArrayElements, UINT32* numModeInfoArrayElements);
LONG QueryDisplayConfig(UINT32 flags, UINT32* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT32* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId);
LONG SetDisplayConfig(UINT32 numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray, UINT32 numModeInfoArrayElements,
                      DISPLAYCONFIG_MODE_INFO* modeInfoArray, UINT32 flags);
LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* requestPacket);
LONG DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* setPacket);

// ---------------------------------------------------------------------------------------------
// Display devices and settings

inline constexpr DWORD CCHDEVICENAME = 32;
inline constexpr DWORD CCHFORMNAME = 32;

inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_MULTI_DRIVER = 0x00000002;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
inline constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;
inline constexpr DWORD DISPLAY_DEVICE_VGA_COMPATIBLE = 0x00000010;
inline constexpr DWORD DISPLAY_DEVICE_REMOVABLE = 0x00000020;
inline constexpr DWORD DISPLAY_DEVICE_ACC_DRIVER = 0x00000040;
inline constexpr DWORD DISPLAY_DEVICE_MODESPRUNED = 0x08000000;
inline constexpr DWORD DISPLAY_DEVICE_REMOTE = 0x04000000;
inline constexpr DWORD DISPLAY_DEVICE_DISCONNECT = 0x02000000;
inline constexpr DWORD DISPLAY_DEVICE_TS_COMPATIBLE = 0x00200000;
inline constexpr DWORD DISPLAY_DEVICE_UNSAFE_MODES_ON = 0x00080000;
// Monitor (child) devices.
inline constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_ATTACHED = 0x00000002;

inline constexpr DWORD EDD_GET_DEVICE_INTERFACE_NAME = 0x00000001;

struct DISPLAY_DEVICEA {
  DWORD cb;
  CHAR DeviceName[32];
  CHAR DeviceString[128];
  DWORD StateFlags;
  CHAR DeviceID[128];
  CHAR DeviceKey[128];
};
static_assert(sizeof(DISPLAY_DEVICEA) == 424);
static_assert(offsetof(DISPLAY_DEVICEA, StateFlags) == 164);
static_assert(offsetof(DISPLAY_DEVICEA, DeviceID) == 168);

struct DISPLAY_DEVICEW {
  DWORD cb;
  WCHAR DeviceName[32];
  WCHAR DeviceString[128];
  DWORD StateFlags;
  WCHAR DeviceID[128];
  WCHAR DeviceKey[128];
};
static_assert(sizeof(DISPLAY_DEVICEW) == 840);
static_assert(offsetof(DISPLAY_DEVICEW, StateFlags) == 324);

inline constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;
inline constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFE;

inline constexpr DWORD DM_ORIENTATION = 0x00000001;
inline constexpr DWORD DM_POSITION = 0x00000020;
inline constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;
inline constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
inline constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;
inline constexpr DWORD DM_DISPLAYFIXEDOUTPUT = 0x20000000;

inline constexpr DWORD DMDO_DEFAULT = 0;
inline constexpr DWORD DMDO_90 = 1;
inline constexpr DWORD DMDO_180 = 2;
inline constexpr DWORD DMDO_270 = 3;

struct DEVMODEA {
  BYTE dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  union {
    struct {
      SHORT dmOrientation;
      SHORT dmPaperSize;
      SHORT dmPaperLength;
      SHORT dmPaperWidth;
      SHORT dmScale;
      SHORT dmCopies;
      SHORT dmDefaultSource;
      SHORT dmPrintQuality;
    };
    struct {
      POINTL dmPosition;
      DWORD dmDisplayOrientation;
      DWORD dmDisplayFixedOutput;
    };
  };
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  BYTE dmFormName[CCHFORMNAME];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  union {
    DWORD dmDisplayFlags;
    DWORD dmNup;
  };
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEA) == 156);
static_assert(offsetof(DEVMODEA, dmFields) == 40);
static_assert(offsetof(DEVMODEA, dmPosition) == 44);
static_assert(offsetof(DEVMODEA, dmPelsWidth) == 108);
static_assert(offsetof(DEVMODEA, dmDisplayFrequency) == 120);

struct DEVMODEW {
  WCHAR dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  union {
    struct {
      SHORT dmOrientation;
      SHORT dmPaperSize;
      SHORT dmPaperLength;
      SHORT dmPaperWidth;
      SHORT dmScale;
      SHORT dmCopies;
      SHORT dmDefaultSource;
      SHORT dmPrintQuality;
    };
    struct {
      POINTL dmPosition;
      DWORD dmDisplayOrientation;
      DWORD dmDisplayFixedOutput;
    };
  };
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  WCHAR dmFormName[CCHFORMNAME];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  union {
    DWORD dmDisplayFlags;
    DWORD dmNup;
  };
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEW) == 220);
static_assert(offsetof(DEVMODEW, dmPelsWidth) == 172);

inline constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
inline constexpr DWORD CDS_TEST = 0x00000002;
inline constexpr DWORD CDS_FULLSCREEN = 0x00000004;
inline constexpr DWORD CDS_GLOBAL = 0x00000008;
inline constexpr DWORD CDS_SET_PRIMARY = 0x00000010;
inline constexpr DWORD CDS_VIDEOPARAMETERS = 0x00000020;
inline constexpr DWORD CDS_NORESET = 0x10000000;
inline constexpr DWORD CDS_RESET = 0x40000000;

inline constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr LONG DISP_CHANGE_RESTART = 1;
inline constexpr LONG DISP_CHANGE_FAILED = -1;
inline constexpr LONG DISP_CHANGE_BADMODE = -2;
inline constexpr LONG DISP_CHANGE_NOTUPDATED = -3;
inline constexpr LONG DISP_CHANGE_BADFLAGS = -4;
inline constexpr LONG DISP_CHANGE_BADPARAM = -5;
inline constexpr LONG DISP_CHANGE_BADDUALVIEW = -6;

BOOL EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEA* lpDisplayDevice, DWORD dwFlags);
BOOL EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEW* lpDisplayDevice, DWORD dwFlags);
BOOL EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode);
BOOL EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode);
LONG ChangeDisplaySettingsExA(LPCSTR lpszDeviceName, DEVMODEA* lpDevMode, HWND hwnd, DWORD dwflags, LPVOID lParam);
LONG ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND hwnd, DWORD dwflags, LPVOID lParam);

// ---------------------------------------------------------------------------------------------
// Monitors

inline constexpr DWORD MONITOR_DEFAULTTONULL = 0x00000000;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 0x00000001;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 0x00000002;
inline constexpr DWORD MONITORINFOF_PRIMARY = 0x00000001;

struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
static_assert(sizeof(MONITORINFO) == 40);

// Flat (not derived from MONITORINFO) so the record stays standard-layout; GetMonitorInfo
// takes either form and tells them apart by cbSize.
struct MONITORINFOEXA {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  CHAR szDevice[CCHDEVICENAME];
};
static_assert(sizeof(MONITORINFOEXA) == 72);
static_assert(offsetof(MONITORINFOEXA, szDevice) == 40);

struct MONITORINFOEXW {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  WCHAR szDevice[CCHDEVICENAME];
};
static_assert(sizeof(MONITORINFOEXW) == 104);

using LPMONITORINFO = MONITORINFO*;
using MONITORENUMPROC = BOOL(CALLBACK*)(HMONITOR, HDC, LPRECT, LPARAM);

BOOL EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags);
HMONITOR MonitorFromRect(LPCRECT lprc, DWORD dwFlags);
HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL GetMonitorInfoA(HMONITOR hMonitor, MONITORINFO* lpmi);
BOOL GetMonitorInfoA(HMONITOR hMonitor, MONITORINFOEXA* lpmi);
BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFO* lpmi);
BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFOEXW* lpmi);

enum MONITOR_DPI_TYPE : INT32 {
  MDT_EFFECTIVE_DPI = 0,
  MDT_ANGULAR_DPI = 1,
  MDT_RAW_DPI = 2,
  MDT_DEFAULT = MDT_EFFECTIVE_DPI,
};

enum DEVICE_SCALE_FACTOR : INT32 {
  DEVICE_SCALE_FACTOR_INVALID = 0,
  SCALE_100_PERCENT = 100,
  SCALE_120_PERCENT = 120,
  SCALE_125_PERCENT = 125,
  SCALE_140_PERCENT = 140,
  SCALE_150_PERCENT = 150,
  SCALE_160_PERCENT = 160,
  SCALE_175_PERCENT = 175,
  SCALE_180_PERCENT = 180,
  SCALE_200_PERCENT = 200,
  SCALE_225_PERCENT = 225,
  SCALE_250_PERCENT = 250,
  SCALE_300_PERCENT = 300,
  SCALE_350_PERCENT = 350,
  SCALE_400_PERCENT = 400,
  SCALE_450_PERCENT = 450,
  SCALE_500_PERCENT = 500,
};

HRESULT GetDpiForMonitor(HMONITOR hmonitor, MONITOR_DPI_TYPE dpiType, UINT* dpiX, UINT* dpiY);
HRESULT GetScaleFactorForMonitor(HMONITOR hMon, DEVICE_SCALE_FACTOR* pScale);

// Virtual-screen metrics of the display area (GetSystemMetrics indexes).
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;
// SM_CXICON (11) and SM_CYICON (12), w32/icon.h, answer 32.

// Answers the screen and virtual-screen indexes above from the topology; others answer 0.
int GetSystemMetrics(int nIndex);

}  // namespace w32
