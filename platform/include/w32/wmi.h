// WMI, as far as the system uses it: the locator (CoCreateInstance of CLSID_WbemLocator), a
// connection to "ROOT\WMI" with its proxy blanket, WQL queries of the two monitor-brightness
// classes, their objects' properties, the brightness method with its input parameters, and the
// status-code texts. Only WmiMonitorBrightness and WmiMonitorBrightnessMethods exist, with one
// instance per active panel that supports brightness (see w32/ctl/brightness.h).
#pragma once

#include "w32/com.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

using CIMTYPE = LONG;
using LCID = DWORD;
using RPC_AUTH_IDENTITY_HANDLE = void*;

inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_UINT32 = 19;

inline constexpr LONG WBEM_FLAG_RETURN_WBEM_COMPLETE = 0x0;
inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100Cu);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_ILLEGAL_OPERATION = static_cast<HRESULT>(0x80041016u);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);
inline constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = static_cast<HRESULT>(0x8004102Fu);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);

inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

struct IWbemContext;    // never created here; callers pass nullptr
struct IWbemCallResult;  // semisynchronous calls are not modelled; callers pass nullptr

struct IWbemClassObject : IUnknown {
  static constexpr IID kIID = GuidFromString("{DC12A681-737F-11CF-884D-00AA004B2E24}");
  // A copy of the property ("__PATH", "__CLASS", "__RELPATH" too); VT_NULL for an unset one;
  // WBEM_E_NOT_FOUND for a name the class lacks. The caller clears the VARIANT.
  virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) = 0;
  // WBEM_E_TYPE_MISMATCH when the value does not convert to the property's CIM type.
  virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  // On a class object: the method's input and output signatures (either may come back null).
  virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                            IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  static constexpr IID kIID = GuidFromString("{027947E1-D731-11CE-A357-000000000001}");
  // WBEM_S_FALSE when fewer than uCount objects were left.
  virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) = 0;
};

struct IWbemServices : IUnknown {
  static constexpr IID kIID = GuidFromString("{9556DC99-828C-11CF-A37E-00AA003240C7}");
  // A class by name ("WmiMonitorBrightnessMethods").
  virtual HRESULT GetObject(BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx, IWbemClassObject** ppObject,
                            IWbemCallResult** ppCallResult) = 0;
  // "WQL", "SELECT * FROM <class>"; the instances as they are at the time of the query.
  virtual HRESULT ExecQuery(BSTR strQueryLanguage, BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                            IEnumWbemClassObject** ppEnum) = 0;
  // The method on the instance named by its "__PATH"; ppOutParams is null when the method gives none.
  virtual HRESULT ExecMethod(BSTR strObjectPath, BSTR strMethodName, LONG lFlags, IWbemContext* pCtx,
                             IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                             IWbemCallResult** ppCallResult) = 0;
};

struct IWbemLocator : IUnknown {
  static constexpr IID kIID = GuidFromString("{DC12A687-737F-11CF-884D-00AA004B2E24}");
  // Only the local "ROOT\WMI" (case-insensitive); another namespace gives WBEM_E_INVALID_NAMESPACE.
  virtual HRESULT ConnectServer(BSTR strNetworkResource, BSTR strUser, BSTR strPassword, BSTR strLocale,
                                LONG lSecurityFlags, BSTR strAuthority, IWbemContext* pCtx,
                                IWbemServices** ppNamespace) = 0;
};

struct IWbemStatusCodeText : IUnknown {
  static constexpr IID kIID = GuidFromString("{EB87E1BC-3233-11D2-AEC9-00C04FB68820}");
  // The English text of a WBEM status; WBEM_E_FAILED for a code the table lacks.
  virtual HRESULT GetErrorCodeText(HRESULT hRes, LCID LocaleId, LONG lFlags, BSTR* MessageText) = 0;
};

// Defined with the modelled classes, so naming them brings WMI into the program.
extern const CLSID CLSID_WbemLocator;
extern const CLSID CLSID_WbemStatusCodeText;

// The WMI services are the layer's only proxies: any other object gives E_NOINTERFACE.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                          DWORD dwCapabilities);

}  // namespace w32
