// PDH: real-time queries over the counters the control side puts on the machine. A path is
// "\object(instance)\counter" or "\object\counter"; "*" as the instance reads every instance.
// Rate counters give valid items only once their query has collected twice.
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32 {

inline constexpr PDH_STATUS PDH_CSTATUS_VALID_DATA = 0x00000000;
inline constexpr PDH_STATUS PDH_CSTATUS_NEW_DATA = 0x00000001;
inline constexpr PDH_STATUS PDH_MORE_DATA = static_cast<PDH_STATUS>(0x800007D2);
inline constexpr PDH_STATUS PDH_NO_DATA = static_cast<PDH_STATUS>(0x800007D5);
inline constexpr PDH_STATUS PDH_CSTATUS_NO_OBJECT = static_cast<PDH_STATUS>(0xC0000BB8);
inline constexpr PDH_STATUS PDH_CSTATUS_NO_COUNTER = static_cast<PDH_STATUS>(0xC0000BB9);
inline constexpr PDH_STATUS PDH_CSTATUS_INVALID_DATA = static_cast<PDH_STATUS>(0xC0000BBA);
inline constexpr PDH_STATUS PDH_INVALID_HANDLE = static_cast<PDH_STATUS>(0xC0000BBC);
inline constexpr PDH_STATUS PDH_INVALID_ARGUMENT = static_cast<PDH_STATUS>(0xC0000BBD);
inline constexpr PDH_STATUS PDH_CSTATUS_BAD_COUNTERNAME = static_cast<PDH_STATUS>(0xC0000BC0);

inline constexpr DWORD PDH_FMT_LONG = 0x00000100;
inline constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;
inline constexpr DWORD PDH_FMT_LARGE = 0x00000400;

struct PDH_FMT_COUNTERVALUE {
  DWORD CStatus;
  union {
    LONG longValue;
    double doubleValue;
    LONGLONG largeValue;
    LPCSTR AnsiStringValue;
    LPCWSTR WideStringValue;
  };
};
static_assert(sizeof(PDH_FMT_COUNTERVALUE) == 16);

struct PDH_FMT_COUNTERVALUE_ITEM_A {
  LPSTR szName;
  PDH_FMT_COUNTERVALUE FmtValue;
};
static_assert(sizeof(PDH_FMT_COUNTERVALUE_ITEM_A) == 24);

// szDataSource must be null (real-time data).
PDH_STATUS PdhOpenQueryA(LPCSTR szDataSource, DWORD_PTR dwUserData, PDH_HQUERY* phQuery);
// PDH_CSTATUS_NO_OBJECT / PDH_CSTATUS_NO_COUNTER for what the machine does not have.
PDH_STATUS PdhAddCounterA(PDH_HQUERY hQuery, LPCSTR szFullCounterPath, DWORD_PTR dwUserData, PDH_HCOUNTER* phCounter);
// Takes the next scripted sample of each counter of the query.
PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery);
// A single value: the counter's first instance (or its only one).
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
                                       PDH_FMT_COUNTERVALUE* pValue);
// Size protocol: a short *lpdwBufferSize gives PDH_MORE_DATA with the size and count needed; the
// names live in the same buffer behind the items.
PDH_STATUS PdhGetFormattedCounterArrayA(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwBufferSize,
                                        LPDWORD lpdwItemCount, PDH_FMT_COUNTERVALUE_ITEM_A* ItemBuffer);
PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery);

}  // namespace w32
