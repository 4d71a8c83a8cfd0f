// WMI through adapters over the real locator, services, enumerators, class objects and status
// texts (d3d_adapters.h): CoCreateInstance makes the two WMI classes and wraps them, every object
// they hand out comes back wrapped, and CoSetProxyBlanket reaches the real proxy behind an adapter.
// Other classes: the w32 interfaces are the layer's own (UI Automation among them), so they are
// answered as on a Windows without the class.
#include <vector>

#include "w32/uiautomation.h"
#include "d3d_adapters.h"
// after windows.h
#include <wbemcli.h>
// windows.h spells GetObject as GetObjectA/W, and the SDK's IWbemServices was declared under that
// spelling; the w32 method keeps its own name here.
#undef GetObject
#ifdef UNICODE
#define W32WIN_REAL_GET_OBJECT GetObjectW
#else
#define W32WIN_REAL_GET_OBJECT GetObjectA
#endif

namespace win {

namespace {

using w32::HRESULT;
using w32::LONG;
using w32::ULONG;

// The w32 caller never makes a context or asks for a call result (see w32/wmi.h).
bool Unsupported(const void* context, const void* callResult) { return context != nullptr || callResult != nullptr; }

::BSTR Bstr(w32::BSTR b) { return Conv<::BSTR>(b); }

class ObjectAdapter final : public w32::IWbemClassObject, public Adapter {
 public:
  explicit ObjectAdapter(::IUnknown* real) : Adapter(Identity(real)), object_(RealAs<::IWbemClassObject>(real)) {}
  bool Usable() const { return bool(object_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT Get(w32::LPCWSTR name, LONG flags, w32::VARIANT* value, w32::CIMTYPE* type, LONG* flavor) override {
    return object_->Get(Conv<::LPCWSTR>(name), flags, Conv<::VARIANT*>(value), Conv<::CIMTYPE*>(type),
                        Conv<::LONG*>(flavor));
  }
  HRESULT Put(w32::LPCWSTR name, LONG flags, w32::VARIANT* value, w32::CIMTYPE type) override {
    return object_->Put(Conv<::LPCWSTR>(name), flags, Conv<::VARIANT*>(value), type);
  }
  HRESULT GetMethod(w32::LPCWSTR name, LONG flags, w32::IWbemClassObject** in, w32::IWbemClassObject** out) override {
    ::IWbemClassObject* realIn = nullptr;
    ::IWbemClassObject* realOut = nullptr;
    const HRESULT hr = object_->GetMethod(Conv<::LPCWSTR>(name), flags, in ? &realIn : nullptr, out ? &realOut : nullptr);
    // Either signature may be absent (a method without parameters): null, not a failure.
    const HRESULT hrIn = in ? Out(hr, realIn, w32::iid_of<w32::IWbemClassObject>(), reinterpret_cast<void**>(in)) : hr;
    const HRESULT hrOut =
        out ? Out(hr, realOut, w32::iid_of<w32::IWbemClassObject>(), reinterpret_cast<void**>(out)) : hr;
    return FAILED(hrIn) ? hrIn : hrOut;
  }
  HRESULT SpawnInstance(LONG flags, w32::IWbemClassObject** instance) override {
    if (!instance) return object_->SpawnInstance(flags, nullptr);
    ::IWbemClassObject* made = nullptr;
    const HRESULT hr = object_->SpawnInstance(flags, &made);
    return Out(hr, made, w32::iid_of<w32::IWbemClassObject>(), reinterpret_cast<void**>(instance));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IWbemClassObject) || iid == __uuidof(::IUnknown)) return object_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IWbemClassObject>())
      return static_cast<w32::IWbemClassObject*>(this);
    return nullptr;
  }

  Real<::IWbemClassObject> object_;
};

class EnumAdapter final : public w32::IEnumWbemClassObject, public Adapter {
 public:
  explicit EnumAdapter(::IUnknown* real) : Adapter(Identity(real)), enum_(RealAs<::IEnumWbemClassObject>(real)) {}
  bool Usable() const { return bool(enum_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT Next(LONG timeout, ULONG count, w32::IWbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return enum_->Next(timeout, count, nullptr, Conv<::ULONG*>(returned));
    std::vector<::IWbemClassObject*> real(count, nullptr);
    ::ULONG got = 0;
    HRESULT hr = enum_->Next(timeout, count, real.data(), &got);
    ULONG wrapped = 0;
    for (::ULONG i = 0; i < got && i < count; ++i) {
      const HRESULT one = Out(S_OK, real[i], w32::iid_of<w32::IWbemClassObject>(),
                              reinterpret_cast<void**>(&objects[wrapped]));
      if (SUCCEEDED(one)) {
        ++wrapped;
      } else if (SUCCEEDED(hr)) {
        hr = one;
      }
    }
    for (ULONG i = wrapped; i < count; ++i) objects[i] = nullptr;
    *returned = wrapped;
    return hr;
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IEnumWbemClassObject) || iid == __uuidof(::IUnknown)) return enum_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IEnumWbemClassObject>())
      return static_cast<w32::IEnumWbemClassObject*>(this);
    return nullptr;
  }

  Real<::IEnumWbemClassObject> enum_;
};

class ServicesAdapter final : public w32::IWbemServices, public Adapter {
 public:
  explicit ServicesAdapter(::IUnknown* real) : Adapter(Identity(real)), services_(RealAs<::IWbemServices>(real)) {}
  bool Usable() const { return bool(services_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetObject(w32::BSTR path, LONG flags, w32::IWbemContext* context, w32::IWbemClassObject** object,
                    w32::IWbemCallResult** callResult) override {
    if (Unsupported(context, callResult)) return Failed(reinterpret_cast<void**>(object), E_INVALIDARG);
    if (!object) return services_->W32WIN_REAL_GET_OBJECT(Bstr(path), flags, nullptr, nullptr, nullptr);
    ::IWbemClassObject* found = nullptr;
    const HRESULT hr = services_->W32WIN_REAL_GET_OBJECT(Bstr(path), flags, nullptr, &found, nullptr);
    return Out(hr, found, w32::iid_of<w32::IWbemClassObject>(), reinterpret_cast<void**>(object));
  }
  HRESULT ExecQuery(w32::BSTR language, w32::BSTR query, LONG flags, w32::IWbemContext* context,
                    w32::IEnumWbemClassObject** result) override {
    if (Unsupported(context, nullptr)) return Failed(reinterpret_cast<void**>(result), E_INVALIDARG);
    if (!result) return services_->ExecQuery(Bstr(language), Bstr(query), flags, nullptr, nullptr);
    ::IEnumWbemClassObject* found = nullptr;
    const HRESULT hr = services_->ExecQuery(Bstr(language), Bstr(query), flags, nullptr, &found);
    return Out(hr, found, w32::iid_of<w32::IEnumWbemClassObject>(), reinterpret_cast<void**>(result));
  }
  HRESULT ExecMethod(w32::BSTR path, w32::BSTR method, LONG flags, w32::IWbemContext* context,
                     w32::IWbemClassObject* in, w32::IWbemClassObject** out, w32::IWbemCallResult** callResult) override {
    if (Unsupported(context, callResult)) return Failed(reinterpret_cast<void**>(out), E_INVALIDARG);
    ::IWbemClassObject* realIn = Unwrap<::IWbemClassObject>(in);
    if (in && !realIn) return Failed(reinterpret_cast<void**>(out), E_INVALIDARG);
    if (!out) return services_->ExecMethod(Bstr(path), Bstr(method), flags, nullptr, realIn, nullptr, nullptr);
    ::IWbemClassObject* realOut = nullptr;
    const HRESULT hr = services_->ExecMethod(Bstr(path), Bstr(method), flags, nullptr, realIn, &realOut, nullptr);
    // A method without output parameters gives none: success with a null object.
    return Out(hr, realOut, w32::iid_of<w32::IWbemClassObject>(), reinterpret_cast<void**>(out));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IWbemServices) || iid == __uuidof(::IUnknown)) return services_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IWbemServices>())
      return static_cast<w32::IWbemServices*>(this);
    return nullptr;
  }

  Real<::IWbemServices> services_;
};

class LocatorAdapter final : public w32::IWbemLocator, public Adapter {
 public:
  explicit LocatorAdapter(::IUnknown* real) : Adapter(Identity(real)), locator_(RealAs<::IWbemLocator>(real)) {}
  bool Usable() const { return bool(locator_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT ConnectServer(w32::BSTR resource, w32::BSTR user, w32::BSTR password, w32::BSTR locale, LONG securityFlags,
                        w32::BSTR authority, w32::IWbemContext* context, w32::IWbemServices** services) override {
    if (Unsupported(context, nullptr)) return Failed(reinterpret_cast<void**>(services), E_INVALIDARG);
    if (!services)
      return locator_->ConnectServer(Bstr(resource), Bstr(user), Bstr(password), Bstr(locale), securityFlags,
                                     Bstr(authority), nullptr, nullptr);
    ::IWbemServices* connected = nullptr;
    const HRESULT hr = locator_->ConnectServer(Bstr(resource), Bstr(user), Bstr(password), Bstr(locale),
                                               securityFlags, Bstr(authority), nullptr, &connected);
    return Out(hr, connected, w32::iid_of<w32::IWbemServices>(), reinterpret_cast<void**>(services));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IWbemLocator) || iid == __uuidof(::IUnknown)) return locator_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IWbemLocator>())
      return static_cast<w32::IWbemLocator*>(this);
    return nullptr;
  }

  Real<::IWbemLocator> locator_;
};

class StatusTextAdapter final : public w32::IWbemStatusCodeText, public Adapter {
 public:
  explicit StatusTextAdapter(::IUnknown* real)
      : Adapter(Identity(real)), texts_(RealAs<::IWbemStatusCodeText>(real)) {}
  bool Usable() const { return bool(texts_); }

  W32WIN_ADAPTER_IUNKNOWN

  HRESULT GetErrorCodeText(HRESULT code, w32::LCID locale, LONG flags, w32::BSTR* text) override {
    return texts_->GetErrorCodeText(code, locale, flags, Conv<::BSTR*>(text));
  }

  ::IUnknown* RealInterface(const ::IID& iid) override {
    if (iid == __uuidof(::IWbemStatusCodeText) || iid == __uuidof(::IUnknown)) return texts_.get();
    return nullptr;
  }

 private:
  void* Interface(const w32::IID& riid) override {
    if (riid == w32::iid_of<w32::IUnknown>() || riid == w32::iid_of<w32::IWbemStatusCodeText>())
      return static_cast<w32::IWbemStatusCodeText*>(this);
    return nullptr;
  }

  Real<::IWbemStatusCodeText> texts_;
};

}  // namespace

Adapter* MakeWbemLocator(::IUnknown* real) { return MakeIfUsable<LocatorAdapter>(real); }
Adapter* MakeWbemServices(::IUnknown* real) { return MakeIfUsable<ServicesAdapter>(real); }
Adapter* MakeWbemEnum(::IUnknown* real) { return MakeIfUsable<EnumAdapter>(real); }
Adapter* MakeWbemObject(::IUnknown* real) { return MakeIfUsable<ObjectAdapter>(real); }
Adapter* MakeWbemStatusText(::IUnknown* real) { return MakeIfUsable<StatusTextAdapter>(real); }

}  // namespace win

namespace w32 {

// The documented class ids. CoCreateInstance makes these two through Windows; the automation class
// is the layer's own interface, answered as not registered.
const CLSID CLSID_CUIAutomation = GuidFromString("{ff48dba4-60ef-4201-aa87-54103eef594e}");
const CLSID CLSID_WbemLocator = GuidFromString("{4590f811-1d3a-11d0-891f-00aa004b2e24}");
const CLSID CLSID_WbemStatusCodeText = GuidFromString("{eb87e1bd-3233-11d2-aec9-00c04fb68820}");

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Aggregation hands our outer object to Windows, which would call it as its own.
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  if (rclsid != CLSID_WbemLocator && rclsid != CLSID_WbemStatusCodeText) return REGDB_E_CLASSNOTREG;
  win::Kind kind;
  if (!win::KindOf(riid, &kind)) return E_NOINTERFACE;
  ::IUnknown* made = nullptr;
  const HRESULT hr = ::CoCreateInstance(win::ToWin(rclsid), nullptr, dwClsContext, __uuidof(::IUnknown),
                                        reinterpret_cast<void**>(&made));
  return win::Out(hr, made, riid, ppv);
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                          DWORD dwCapabilities) {
  // The blanket belongs to the interface proxy the caller goes on to use.
  ::IUnknown* real = win::Unwrap<::IWbemServices>(pProxy);
  if (!real) real = win::UnwrapAs(pProxy, __uuidof(::IUnknown));
  if (!real) return E_NOINTERFACE;
  return ::CoSetProxyBlanket(real, dwAuthnSvc, dwAuthzSvc, win::Conv<::OLECHAR*>(pServerPrincName), dwAuthnLevel,
                             dwImpLevel, pAuthInfo, dwCapabilities);
}

}  // namespace w32
