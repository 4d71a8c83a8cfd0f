// HID devices in raw input and the HID parser over their preparsed data. A device is described by
// its capabilities (link collections, button and value controls with units and ranges); its
// preparsed data is the layer's own encoding of that description, and its input reports put every
// control at its own byte offset (the layout w32/ctl/hid.h builds). Raw input for HID devices goes
// through RegisterRawInputDevices / GetRawInputData in w32/input.h.
#pragma once

#include <cstddef>

#include "w32/input.h"
#include "w32/types.h"

namespace w32 {

using USAGE = USHORT;
using PUSAGE = USAGE*;
struct HIDP_PREPARSED_DATA__;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA__*;

enum HIDP_REPORT_TYPE { HidP_Input = 0, HidP_Output = 1, HidP_Feature = 2 };

inline constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_REPORT_TYPE = static_cast<NTSTATUS>(0xC0110002u);
inline constexpr NTSTATUS HIDP_STATUS_INVALID_REPORT_LENGTH = static_cast<NTSTATUS>(0xC0110003u);
inline constexpr NTSTATUS HIDP_STATUS_USAGE_NOT_FOUND = static_cast<NTSTATUS>(0xC0110004u);
inline constexpr NTSTATUS HIDP_STATUS_BAD_LOG_PHY_VALUES = static_cast<NTSTATUS>(0xC0110006u);
inline constexpr NTSTATUS HIDP_STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0110007u);
inline constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = static_cast<NTSTATUS>(0xC0110001u);
inline constexpr NTSTATUS HIDP_STATUS_INCOMPATIBLE_REPORT_ID = static_cast<NTSTATUS>(0xC011000Au);

struct HIDP_CAPS {
  USAGE Usage;
  USAGE UsagePage;
  USHORT InputReportByteLength;
  USHORT OutputReportByteLength;
  USHORT FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes;
  USHORT NumberInputButtonCaps;
  USHORT NumberInputValueCaps;
  USHORT NumberInputDataIndices;
  USHORT NumberOutputButtonCaps;
  USHORT NumberOutputValueCaps;
  USHORT NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps;
  USHORT NumberFeatureValueCaps;
  USHORT NumberFeatureDataIndices;
};
static_assert(sizeof(HIDP_CAPS) == 64);

struct HIDP_RANGE {
  USAGE UsageMin;
  USAGE UsageMax;
  USHORT StringMin;
  USHORT StringMax;
  USHORT DesignatorMin;
  USHORT DesignatorMax;
  USHORT DataIndexMin;
  USHORT DataIndexMax;
};

struct HIDP_NOT_RANGE {
  USAGE Usage;
  USAGE Reserved1;
  USHORT StringIndex;
  USHORT Reserved2;
  USHORT DesignatorIndex;
  USHORT Reserved3;
  USHORT DataIndex;
  USHORT Reserved4;
};

struct HIDP_BUTTON_CAPS {
  USAGE UsagePage;
  UCHAR ReportID;
  BOOLEAN IsAlias;
  USHORT BitField;
  USHORT LinkCollection;
  USAGE LinkUsage;
  USAGE LinkUsagePage;
  BOOLEAN IsRange;
  BOOLEAN IsStringRange;
  BOOLEAN IsDesignatorRange;
  BOOLEAN IsAbsolute;
  USHORT ReportCount;
  USHORT Reserved2;
  ULONG Reserved[9];
  union {
    HIDP_RANGE Range;
    HIDP_NOT_RANGE NotRange;
  };
};
static_assert(sizeof(HIDP_BUTTON_CAPS) == 72);

struct HIDP_VALUE_CAPS {
  USAGE UsagePage;
  UCHAR ReportID;
  BOOLEAN IsAlias;
  USHORT BitField;
  USHORT LinkCollection;
  USAGE LinkUsage;
  USAGE LinkUsagePage;
  BOOLEAN IsRange;
  BOOLEAN IsStringRange;
  BOOLEAN IsDesignatorRange;
  BOOLEAN IsAbsolute;
  BOOLEAN HasNull;
  UCHAR Reserved;
  USHORT BitSize;
  USHORT ReportCount;
  USHORT Reserved2[5];
  ULONG UnitsExp;
  ULONG Units;
  LONG LogicalMin;
  LONG LogicalMax;
  LONG PhysicalMin;
  LONG PhysicalMax;
  union {
    HIDP_RANGE Range;
    HIDP_NOT_RANGE NotRange;
  };
};
static_assert(sizeof(HIDP_VALUE_CAPS) == 72);

// The parser. Preparsed data that is not the layer's gives HIDP_STATUS_INVALID_PREPARSED_DATA; only
// input reports are described (other types: HIDP_STATUS_INVALID_REPORT_TYPE). A report must be
// exactly InputReportByteLength long and start with the device's report id.
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, HIDP_CAPS* Capabilities);
// *Length: in, room for caps; out, the number of caps (BUFFER_TOO_SMALL when short).
NTSTATUS HidP_GetValueCaps(HIDP_REPORT_TYPE ReportType, HIDP_VALUE_CAPS* ValueCaps, USHORT* ValueCapsLength,
                           PHIDP_PREPARSED_DATA PreparsedData);
NTSTATUS HidP_GetButtonCaps(HIDP_REPORT_TYPE ReportType, HIDP_BUTTON_CAPS* ButtonCaps, USHORT* ButtonCapsLength,
                            PHIDP_PREPARSED_DATA PreparsedData);
// The value of the control with this page, usage and link collection (USAGE_NOT_FOUND otherwise).
NTSTATUS HidP_GetUsageValue(HIDP_REPORT_TYPE ReportType, USAGE UsagePage, USHORT LinkCollection, USAGE Usage,
                            ULONG* UsageValue, PHIDP_PREPARSED_DATA PreparsedData, CHAR* Report,
                            ULONG ReportLength);
// The value in physical units: logical range mapped onto the physical range; the logical value
// itself when the physical range is empty. A logical range that is empty or a value outside it:
// HIDP_STATUS_BAD_LOG_PHY_VALUES.
NTSTATUS HidP_GetScaledUsageValue(HIDP_REPORT_TYPE ReportType, USAGE UsagePage, USHORT LinkCollection, USAGE Usage,
                                  LONG* UsageValue, PHIDP_PREPARSED_DATA PreparsedData, CHAR* Report,
                                  ULONG ReportLength);
// The number of button usages of the page (every page for page 0); 0 for bad preparsed data.
ULONG HidP_MaxUsageListLength(HIDP_REPORT_TYPE ReportType, USAGE UsagePage, PHIDP_PREPARSED_DATA PreparsedData);
// The buttons of the page and link collection that are on in the report.
NTSTATUS HidP_GetUsages(HIDP_REPORT_TYPE ReportType, USAGE UsagePage, USHORT LinkCollection, USAGE* UsageList,
                        ULONG* UsageLength, PHIDP_PREPARSED_DATA PreparsedData, CHAR* Report, ULONG ReportLength);

// --- Raw input for HID devices ---------------------------------------------------------------------

struct RAWINPUTDEVICELIST {
  HANDLE hDevice;
  DWORD dwType;
};
static_assert(sizeof(RAWINPUTDEVICELIST) == 16);

// The HID devices the control side added, in the order added. pRawInputDeviceList null: the count
// in *puiNumDevices, 0. A short list: (UINT)-1, ERROR_INSUFFICIENT_BUFFER and the count.
UINT GetRawInputDeviceList(RAWINPUTDEVICELIST* pRawInputDeviceList, UINT* puiNumDevices, UINT cbSize);

inline constexpr UINT RIDI_PREPARSEDDATA = 0x20000005;
inline constexpr UINT RIDI_DEVICENAME = 0x20000007;
inline constexpr UINT RIDI_DEVICEINFO = 0x2000000b;

struct RID_DEVICE_INFO_HID {
  DWORD dwVendorId;
  DWORD dwProductId;
  DWORD dwVersionNumber;
  USHORT usUsagePage;
  USHORT usUsage;
};

struct RID_DEVICE_INFO {
  DWORD cbSize;
  DWORD dwType;
  union {
    RID_DEVICE_INFO_HID hid;
    BYTE reserved[24];
  };
};
static_assert(sizeof(RID_DEVICE_INFO) == 32);

// pData null: the size in *pcbSize (bytes; RIDI_DEVICENAME in characters), 0. A short buffer:
// (UINT)-1 with ERROR_INSUFFICIENT_BUFFER. RIDI_DEVICEINFO wants cbSize = sizeof(RID_DEVICE_INFO).
// An unknown device: (UINT)-1 with ERROR_INVALID_HANDLE.
UINT GetRawInputDeviceInfoW(HANDLE hDevice, UINT uiCommand, LPVOID pData, UINT* pcbSize);

}  // namespace w32
