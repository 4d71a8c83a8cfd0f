#include "w32/wmi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/brightness_internal.h"
#include "internal/display_world.h"
#include "w32/sim/com.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"

namespace w32 {

const CLSID CLSID_WbemLocator = GuidFromString("{4590F811-1D3A-11D0-891F-00AA004B2E24}");
const CLSID CLSID_WbemStatusCodeText = GuidFromString("{EB87E1BD-3233-11D2-AEC9-00C04FB68820}");

namespace {

namespace world = sim::display;

constexpr char16_t kBrightnessClass[] = u"WmiMonitorBrightness";
constexpr char16_t kMethodsClass[] = u"WmiMonitorBrightnessMethods";
constexpr char16_t kSetMethod[] = u"WmiSetBrightness";
constexpr char16_t kParameters[] = u"__PARAMETERS";
constexpr char kServer[] = "\\\\VIRELITH-SIM\\ROOT\\WMI:";

std::atomic<std::size_t> g_live{0};

template <class Interface>
class Object : public sim::ComObject<Interface> {
 public:
  Object() { ++g_live; }
  ~Object() override { --g_live; }
};

std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }
std::u16string Wide(const std::string& s) { return ToUtf16Lenient(s); }

// One property: its CIM type and, once set, its value (an integer or a text).
struct Property {
  std::u16string name;
  CIMTYPE type = CIM_STRING;
  bool set = false;
  LONGLONG number = 0;
  std::u16string text;
};

class ClassObject final : public Object<IWbemClassObject> {
 public:
  ClassObject(std::u16string className, bool isClass) : className_(std::move(className)), isClass_(isClass) {}

  void Add(std::u16string name, CIMTYPE type) { props_.push_back({std::move(name), type}); }
  void AddNumber(std::u16string name, CIMTYPE type, LONGLONG v) {
    props_.push_back({std::move(name), type, true, v, {}});
  }
  void AddText(std::u16string name, std::u16string v) { props_.push_back({std::move(name), CIM_STRING, true, 0, std::move(v)}); }
  const Property* Find(std::u16string_view name) const {
    for (const auto& p : props_)
      if (EqualsIgnoreCase(p.name, name)) return &p;
    return nullptr;
  }
  const std::u16string& ClassName() const { return className_; }

  HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    if (auto code = sim::Injected("IWbemClassObject::Get", wszName)) return static_cast<HRESULT>(*code);
    const Property* p = Find(wszName);
    if (!p) return WBEM_E_NOT_FOUND;
    if (pType) *pType = p->type;
    if (plFlavor) *plFlavor = 0;
    if (!pVal) return WBEM_S_NO_ERROR;
    VariantInit(pVal);
    if (!p->set) {
      pVal->vt = VT_NULL;
    } else if (p->type == CIM_STRING) {
      pVal->vt = VT_BSTR;
      pVal->bstrVal = SysAllocStringLen(p->text.data(), static_cast<UINT>(p->text.size()));
    } else if (p->type == CIM_UINT8) {
      pVal->vt = VT_UI1;
      pVal->bVal = static_cast<BYTE>(p->number);
    } else if (p->type == CIM_BOOLEAN) {
      pVal->vt = VT_BOOL;
      pVal->boolVal = p->number ? -1 : 0;
    } else {  // CIM_UINT32 and CIM_SINT32 travel as VT_I4
      pVal->vt = VT_I4;
      pVal->lVal = static_cast<LONG>(p->number);
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    if (auto code = sim::Injected("IWbemClassObject::Put", wszName)) return static_cast<HRESULT>(*code);
    auto it = std::find_if(props_.begin(), props_.end(), [&](const Property& p) { return EqualsIgnoreCase(p.name, wszName); });
    if (it == props_.end() || it->name.starts_with(u"__")) return WBEM_E_NOT_FOUND;
    if (!pVal || pVal->vt == VT_NULL || pVal->vt == VT_EMPTY) {
      it->set = false;
      return WBEM_S_NO_ERROR;
    }
    if (it->type == CIM_STRING) {
      if (pVal->vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
      it->text = Text(pVal->bstrVal);
      it->set = true;
      return WBEM_S_NO_ERROR;
    }
    LONGLONG v = 0;
    if (pVal->vt == VT_UI1) v = pVal->bVal;
    else if (pVal->vt == VT_I4) v = pVal->lVal;
    else if (pVal->vt == VT_BOOL && it->type == CIM_BOOLEAN) v = pVal->boolVal != 0;
    else return WBEM_E_TYPE_MISMATCH;
    // A value that does not fit the property's type is refused, as WMI does.
    if ((it->type == CIM_UINT8 && (v < 0 || v > 255)) || (it->type == CIM_UINT32 && v < 0))
      return WBEM_E_TYPE_MISMATCH;
    it->number = v;
    it->set = true;
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppIn, IWbemClassObject** ppOut) override {
    if (ppIn) *ppIn = nullptr;
    if (ppOut) *ppOut = nullptr;
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    if (auto code = sim::Injected("IWbemClassObject::GetMethod", wszName)) return static_cast<HRESULT>(*code);
    if (!isClass_) return WBEM_E_ILLEGAL_OPERATION;
    if (!EqualsIgnoreCase(className_, kMethodsClass) || !EqualsIgnoreCase(Text(wszName), kSetMethod))
      return WBEM_E_NOT_FOUND;
    // void WmiSetBrightness([in] uint32 Timeout, [in] uint8 Brightness): no output signature.
    if (ppIn) {
      auto* in = new ClassObject(kParameters, true);
      in->Add(u"Timeout", CIM_UINT32);
      in->Add(u"Brightness", CIM_UINT8);
      *ppIn = in;
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT SpawnInstance(LONG, IWbemClassObject** ppNewInstance) override {
    if (!ppNewInstance) return WBEM_E_INVALID_PARAMETER;
    *ppNewInstance = nullptr;
    if (auto code = sim::Injected("IWbemClassObject::SpawnInstance", className_)) return static_cast<HRESULT>(*code);
    if (!isClass_) return WBEM_E_ILLEGAL_OPERATION;
    auto* instance = new ClassObject(className_, false);
    for (const auto& p : props_)
      if (!p.name.starts_with(u"__")) instance->Add(p.name, p.type);
    *ppNewInstance = instance;
    return WBEM_S_NO_ERROR;
  }

 private:
  std::u16string className_;
  bool isClass_;
  std::vector<Property> props_;
};

// Backslashes and quotes inside a key value are escaped in an object path.
std::string EscapeKey(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string RelativePath(const std::u16string& cls, const world::Target& t) {
  return ToUtf8(cls) + ".InstanceName=\"" + EscapeKey(world::WmiInstanceNameOf(t)) + "\"";
}

std::vector<const world::Target*> Panels(const world::World& w) {
  std::vector<const world::Target*> out;
  for (const auto& t : w.targets)
    if (t.wmiBrightness && t.available && world::TargetActive(w, t.adapter, t.id)) out.push_back(&t);
  return out;
}

ClassObject* MakeInstance(const std::u16string& cls, const world::Target& t) {
  auto* o = new ClassObject(cls, false);
  const std::string rel = RelativePath(cls, t);
  o->AddText(u"__CLASS", cls);
  o->AddText(u"__RELPATH", Wide(rel));
  o->AddText(u"__PATH", Wide(kServer + rel));
  o->AddNumber(u"Active", CIM_BOOLEAN, 1);
  if (cls == kBrightnessClass) o->AddNumber(u"CurrentBrightness", CIM_UINT8, t.brightness);
  o->AddText(u"InstanceName", Wide(world::WmiInstanceNameOf(t)));
  return o;
}

class Enumerator final : public Object<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<ComPtr<IWbemClassObject>> items) : items_(std::move(items)) {}

  HRESULT Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
    if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    if (auto code = sim::Injected("IEnumWbemClassObject::Next")) return static_cast<HRESULT>(*code);
    std::lock_guard<std::mutex> g(m_);
    while (*puReturned < uCount && next_ < items_.size()) {
      apObjects[*puReturned] = items_[next_++].Get();
      apObjects[*puReturned]->AddRef();
      ++*puReturned;
    }
    return *puReturned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::mutex m_;
  std::vector<ComPtr<IWbemClassObject>> items_;
  std::size_t next_ = 0;
};

std::u16string Trim(std::u16string s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.front())) s.erase(s.begin());
  while (!s.empty() && blank(s.back())) s.pop_back();
  return s;
}

std::vector<std::u16string> Words(const std::u16string& s) {
  std::vector<std::u16string> out;
  std::u16string cur;
  for (char16_t c : s) {
    if (c == u' ' || c == u'\t') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The class and the instance name of a path `[\\server\namespace:]Class.InstanceName="…"`.
bool ParseInstancePath(const std::u16string& path, std::u16string& cls, std::string& instance) {
  std::string p = ToUtf8(path);
  if (auto colon = p.find(':'); colon != std::string::npos) p = p.substr(colon + 1);
  auto dot = p.find('.');
  if (dot == std::string::npos) return false;
  cls = Wide(p.substr(0, dot));
  const std::string key = "InstanceName=\"";
  std::string rest = p.substr(dot + 1);
  if (rest.size() < key.size() + 1 || rest.compare(0, key.size(), key) != 0 || rest.back() != '"') return false;
  rest = rest.substr(key.size(), rest.size() - key.size() - 1);
  instance.clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
    else if (rest[i] == '"') return false;
    instance.push_back(rest[i]);
  }
  return true;
}

class Services final : public Object<IWbemServices> {
 public:
  HRESULT GetObject(BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                    IWbemCallResult** ppCallResult) override {
    if (ppCallResult) *ppCallResult = nullptr;
    if (!ppObject) return WBEM_E_INVALID_PARAMETER;
    *ppObject = nullptr;
    if (auto code = sim::Injected("IWbemServices::GetObject", strObjectPath)) return static_cast<HRESULT>(*code);
    const std::u16string path = Text(strObjectPath);
    if (path.empty()) return WBEM_E_INVALID_PARAMETER;
    for (const char16_t* cls : {kBrightnessClass, kMethodsClass})
      if (EqualsIgnoreCase(path, cls)) {
        auto* o = new ClassObject(cls, true);
        o->AddText(u"__CLASS", cls);
        o->Add(u"Active", CIM_BOOLEAN);
        if (std::u16string_view(cls) == kBrightnessClass) o->Add(u"CurrentBrightness", CIM_UINT8);
        o->Add(u"InstanceName", CIM_STRING);
        *ppObject = o;
        return WBEM_S_NO_ERROR;
      }
    return path.find(u'.') != std::u16string::npos ? WBEM_E_NOT_SUPPORTED : WBEM_E_NOT_FOUND;
  }

  HRESULT ExecQuery(BSTR strQueryLanguage, BSTR strQuery, LONG lFlags, IWbemContext*,
                    IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (auto code = sim::Injected("IWbemServices::ExecQuery", strQuery)) return static_cast<HRESULT>(*code);
    if (!EqualsIgnoreCase(Text(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    if (lFlags & ~(WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY)) return WBEM_E_INVALID_PARAMETER;
    const auto words = Words(Trim(Text(strQuery)));
    if (words.size() != 4 || !EqualsIgnoreCase(words[0], u"SELECT") || words[1] != u"*" ||
        !EqualsIgnoreCase(words[2], u"FROM"))
      return WBEM_E_INVALID_QUERY;
    std::u16string cls;
    if (EqualsIgnoreCase(words[3], kBrightnessClass)) cls = kBrightnessClass;
    else if (EqualsIgnoreCase(words[3], kMethodsClass)) cls = kMethodsClass;
    else return WBEM_E_INVALID_CLASS;
    const auto w = world::Current();
    std::vector<ComPtr<IWbemClassObject>> items;
    for (const auto* t : Panels(*w)) {
      ComPtr<IWbemClassObject> o;
      o.Attach(MakeInstance(cls, *t));
      items.push_back(std::move(o));
    }
    *ppEnum = new Enumerator(std::move(items));
    return WBEM_S_NO_ERROR;
  }

  HRESULT ExecMethod(BSTR strObjectPath, BSTR strMethodName, LONG, IWbemContext*, IWbemClassObject* pInParams,
                     IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) override {
    if (ppOutParams) *ppOutParams = nullptr;
    if (ppCallResult) *ppCallResult = nullptr;
    if (auto code = sim::Injected("IWbemServices::ExecMethod", strMethodName, strObjectPath))
      return static_cast<HRESULT>(*code);
    std::u16string cls;
    std::string instance;
    if (!ParseInstancePath(Text(strObjectPath), cls, instance)) return WBEM_E_INVALID_OBJECT_PATH;
    if (EqualsIgnoreCase(cls, kBrightnessClass)) return WBEM_E_INVALID_METHOD;
    if (!EqualsIgnoreCase(cls, kMethodsClass)) return WBEM_E_INVALID_CLASS;
    if (!EqualsIgnoreCase(Text(strMethodName), kSetMethod)) return WBEM_E_INVALID_METHOD;
    auto* in = static_cast<ClassObject*>(pInParams);
    const Property* timeout = in ? in->Find(u"Timeout") : nullptr;
    const Property* level = in ? in->Find(u"Brightness") : nullptr;
    if (!timeout || !level || !timeout->set || !level->set) return WBEM_E_INVALID_METHOD_PARAMETERS;
    if (level->number > 100) return WBEM_E_INVALID_PARAMETER;

    const std::optional<LONG> returnValue = sim::brightness::WmiReturnValue();
    bool found = false;
    LUID adapter{};
    UINT32 target = 0;
    const auto value = static_cast<UINT32>(level->number);
    world::Update([&](world::World& w) {
      for (const auto* t : Panels(w))
        if (world::WmiInstanceNameOf(*t) == instance) {
          found = true;
          adapter = t->adapter;
          target = t->id;
          if (!returnValue || *returnValue == 0) world::FindTarget(w, t->adapter, t->id)->brightness = value;
          return;
        }
    });
    if (!found) return WBEM_E_NOT_FOUND;
    if (!returnValue || *returnValue == 0) sim::brightness::RecordChange({"WMI", adapter, target, value});
    if (returnValue && ppOutParams) {
      auto* out = new ClassObject(kParameters, false);
      out->AddNumber(u"ReturnValue", CIM_SINT32, *returnValue);
      *ppOutParams = out;
    }
    return WBEM_S_NO_ERROR;
  }

  DWORD authnSvc = RPC_C_AUTHN_DEFAULT;
  DWORD authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
  DWORD impLevel = 0;
};

bool IsLocalWmiNamespace(std::u16string ns) {
  std::replace(ns.begin(), ns.end(), u'/', u'\\');
  for (const char16_t* prefix : {u"\\\\.\\", u"\\\\localhost\\"})
    if (ns.size() > std::u16string_view(prefix).size() &&
        EqualsIgnoreCase(std::u16string_view(ns).substr(0, std::u16string_view(prefix).size()), prefix))
      ns = ns.substr(std::u16string_view(prefix).size());
  return EqualsIgnoreCase(ns, u"ROOT\\WMI");
}

class Locator final : public Object<IWbemLocator> {
 public:
  HRESULT ConnectServer(BSTR strNetworkResource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*,
                        IWbemServices** ppNamespace) override {
    if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    if (auto code = sim::Injected("IWbemLocator::ConnectServer", strNetworkResource))
      return static_cast<HRESULT>(*code);
    if (!IsLocalWmiNamespace(Text(strNetworkResource))) return WBEM_E_INVALID_NAMESPACE;
    *ppNamespace = new Services();
    return WBEM_S_NO_ERROR;
  }
};

struct CodeText {
  HRESULT code;
  const char16_t* text;
};
constexpr CodeText kTexts[] = {
    {WBEM_E_FAILED, u"Generic failure"},
    {WBEM_E_NOT_FOUND, u"Not found"},
    {WBEM_E_ACCESS_DENIED, u"Access denied"},
    {WBEM_E_TYPE_MISMATCH, u"Type mismatch"},
    {WBEM_E_INVALID_PARAMETER, u"Invalid parameter"},
    {WBEM_E_NOT_SUPPORTED, u"Not supported"},
    {WBEM_E_INVALID_NAMESPACE, u"Invalid namespace"},
    {WBEM_E_INVALID_CLASS, u"Invalid class"},
    {WBEM_E_ILLEGAL_OPERATION, u"Illegal operation"},
    {WBEM_E_INVALID_QUERY, u"Invalid query"},
    {WBEM_E_INVALID_QUERY_TYPE, u"Invalid query language"},
    {WBEM_E_INVALID_METHOD, u"Invalid method"},
    {WBEM_E_INVALID_METHOD_PARAMETERS, u"Invalid method Parameter(s)"},
    {WBEM_E_INVALID_OBJECT_PATH, u"Invalid object path"},
};

class StatusCodeText final : public Object<IWbemStatusCodeText> {
 public:
  HRESULT GetErrorCodeText(HRESULT hRes, LCID, LONG, BSTR* MessageText) override {
    if (!MessageText) return WBEM_E_INVALID_PARAMETER;
    *MessageText = nullptr;
    if (auto code = sim::Injected("IWbemStatusCodeText::GetErrorCodeText", static_cast<DWORD>(hRes)))
      return static_cast<HRESULT>(*code);
    for (const auto& t : kTexts)
      if (t.code == hRes) {
        *MessageText = SysAllocString(t.text);
        return WBEM_S_NO_ERROR;
      }
    return WBEM_E_FAILED;
  }
};

const bool g_registered = [] {
  sim::RegisterSystemComClass(CLSID_WbemLocator, sim::MakeAndQuery<Locator>);
  sim::RegisterSystemComClass(CLSID_WbemStatusCodeText, sim::MakeAndQuery<StatusCodeText>);
  return true;
}();

std::mutex g_m;
std::vector<sim::brightness::Change>& g_changes = *new std::vector<sim::brightness::Change>;
std::optional<LONG> g_returnValue;

}  // namespace

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD, OLECHAR*, DWORD dwAuthnLevel, DWORD dwImpLevel,
                          RPC_AUTH_IDENTITY_HANDLE, DWORD) {
  if (!pProxy) return E_INVALIDARG;
  if (auto code = sim::Injected("CoSetProxyBlanket", pProxy)) return static_cast<HRESULT>(*code);
  IWbemServices* services = nullptr;
  if (FAILED(pProxy->QueryInterface(iid_of<IWbemServices>(), reinterpret_cast<void**>(&services))))
    return E_NOINTERFACE;
  auto* s = static_cast<Services*>(services);
  s->authnSvc = dwAuthnSvc;
  s->authnLevel = dwAuthnLevel;
  s->impLevel = dwImpLevel;
  services->Release();
  return S_OK;
}

namespace sim::brightness {

void RecordChange(Change c) {
  std::lock_guard<std::mutex> g(g_m);
  g_changes.push_back(std::move(c));
}
std::vector<Change> Changes() {
  std::lock_guard<std::mutex> g(g_m);
  return g_changes;
}
void ClearChanges() {
  std::lock_guard<std::mutex> g(g_m);
  g_changes.clear();
}
std::optional<LONG> WmiReturnValue() {
  std::lock_guard<std::mutex> g(g_m);
  return g_returnValue;
}
void SetWmiReturnValue(std::optional<LONG> value) {
  std::lock_guard<std::mutex> g(g_m);
  g_returnValue = value;
}
std::size_t LiveWmiObjects() {
  (void)g_registered;
  return g_live.load();
}

}  // namespace sim::brightness
}  // namespace w32
