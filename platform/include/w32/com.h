// COM per thread: apartments with counts, the layer's class registry, task memory, GUIDs.
#pragma once

#include "w32/errors.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// S_OK the first time on a thread, S_FALSE again for the same model, RPC_E_CHANGED_MODE for another.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);  // apartment-threaded
// One per successful CoInitialize(Ex); an unmatched call is recorded as a fault.
void CoUninitialize();
// CO_E_NOTINITIALIZED on a thread without COM; REGDB_E_CLASSNOTREG for a class the layer lacks.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// Windows Runtime apartments: RO_INIT_SINGLETHREADED is an apartment-threaded COM apartment,
// RO_INIT_MULTITHREADED a multithreaded one (the CoInitializeEx results).
enum RO_INIT_TYPE : int { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };
HRESULT RoInitialize(RO_INIT_TYPE initType);
void RoUninitialize();

// From a seeded sequence, so two runs give the same GUIDs.
HRESULT CoCreateGuid(GUID* pguid);

// VARIANT with the value kinds the system passes.
using VARTYPE = WORD;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI1 = 17;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT boolVal;
    BSTR bstrVal;
    void* byref[2];
  };
};
static_assert(sizeof(VARIANT) == 24);

void VariantInit(VARIANT* pvarg);
// Frees a BSTR value and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* pvarg);

}  // namespace w32
