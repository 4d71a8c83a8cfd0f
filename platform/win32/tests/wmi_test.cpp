// WMI through the backend under Wine: the w32 locator, services, queries, class objects and
// methods answer as the same calls made straight to Windows do, and the engine's brightness,
// which Wine's WMI lacks, takes its failure path.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "desktop_state/brightness_manager.h"
#include "w32/com.h"
#include "w32/strings.h"
#include "w32/uiautomation.h"
#include "w32/winrt.h"
#include "w32/wmi.h"

#include "wine_support.h"
// after windows.h
#include <wbemcli.h>
// The w32 method keeps its name (windows.h spells it GetObjectA/W).
#undef GetObject

namespace {

// COM on the test's thread for one test.
class Com : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(w32::CoInitializeEx(nullptr, w32::COINIT_MULTITHREADED))); }
  void TearDown() override { w32::CoUninitialize(); }
};

struct Bstr {
  explicit Bstr(const char16_t* s) : b(w32::SysAllocString(s)) {}
  ~Bstr() { w32::SysFreeString(b); }
  operator w32::BSTR() const { return b; }
  operator ::BSTR() const { return reinterpret_cast<::BSTR>(b); }
  w32::BSTR b;
};

w32::ComPtr<w32::IWbemServices> Connect(const char16_t* ns, w32::HRESULT* blanket = nullptr) {
  w32::ComPtr<w32::IWbemLocator> locator;
  EXPECT_EQ(w32::CoCreateInstance(w32::CLSID_WbemLocator, nullptr, w32::CLSCTX_INPROC_SERVER,
                                  w32::iid_of<w32::IWbemLocator>(), reinterpret_cast<void**>(locator.GetAddressOf())),
            S_OK);
  if (!locator) return nullptr;
  w32::ComPtr<w32::IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer(Bstr(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.GetAddressOf()),
            S_OK);
  if (services) {
    const w32::HRESULT hr =
        w32::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (blanket) *blanket = hr;
  }
  return services;
}

// The same connection straight through the SDK.
::IWbemServices* ConnectDirect(const wchar_t* ns) {
  ::IWbemLocator* locator = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, __uuidof(::IWbemLocator),
                                reinterpret_cast<void**>(&locator))))
    return nullptr;
  ::IWbemServices* services = nullptr;
  ::BSTR name = ::SysAllocString(ns);
  locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  ::SysFreeString(name);
  locator->Release();
  return services;
}

std::u16string Text(const w32::VARIANT& v) {
  return v.vt == w32::VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, w32::SysStringLen(v.bstrVal)) : u"";
}

// The first object of a query through w32 and its HRESULTs.
struct QueryResult {
  w32::HRESULT exec = 0;
  w32::HRESULT next = 0;
  w32::ULONG returned = 0;
  w32::ComPtr<w32::IWbemClassObject> first;
};
QueryResult Query(w32::IWbemServices* services, const char16_t* query) {
  QueryResult r;
  w32::ComPtr<w32::IEnumWbemClassObject> found;
  r.exec = services->ExecQuery(Bstr(u"WQL"), Bstr(query),
                               w32::WBEM_FLAG_FORWARD_ONLY | w32::WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                               found.GetAddressOf());
  if (SUCCEEDED(r.exec) && found) r.next = found->Next(w32::WBEM_INFINITE, 1, r.first.GetAddressOf(), &r.returned);
  return r;
}
struct DirectResult {
  HRESULT exec = 0;
  HRESULT next = 0;
  ULONG returned = 0;
  std::wstring caption;
};
DirectResult QueryDirect(::IWbemServices* services, const wchar_t* query, const wchar_t* property) {
  DirectResult r;
  ::IEnumWbemClassObject* found = nullptr;
  ::BSTR language = ::SysAllocString(L"WQL");
  ::BSTR text = ::SysAllocString(query);
  r.exec = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &found);
  ::SysFreeString(language);
  ::SysFreeString(text);
  if (SUCCEEDED(r.exec) && found) {
    ::IWbemClassObject* first = nullptr;
    r.next = found->Next(WBEM_INFINITE, 1, &first, &r.returned);
    if (first) {
      ::VARIANT v;
      ::VariantInit(&v);
      if (SUCCEEDED(first->Get(property, 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR) r.caption = v.bstrVal;
      ::VariantClear(&v);
      first->Release();
    }
    found->Release();
  }
  return r;
}

TEST_F(Com, AQueryWineAnswersGivesWhatWindowsGives) {
  auto services = Connect(u"ROOT\\CIMV2");
  ASSERT_TRUE(services);
  QueryResult r = Query(services.Get(), u"SELECT * FROM Win32_OperatingSystem");
  ::IWbemServices* direct = ConnectDirect(L"ROOT\\CIMV2");
  ASSERT_NE(direct, nullptr);
  const DirectResult d = QueryDirect(direct, L"SELECT * FROM Win32_OperatingSystem", L"Caption");
  direct->Release();
  EXPECT_EQ(r.exec, d.exec);
  EXPECT_EQ(r.next, d.next);
  ASSERT_EQ(r.returned, 1u);
  ASSERT_TRUE(r.first);
  w32::VARIANT caption;
  w32::VariantInit(&caption);
  ASSERT_EQ(r.first->Get(u"Caption", 0, &caption, nullptr, nullptr), S_OK);
  const std::u16string got = Text(caption);
  EXPECT_EQ(std::wstring(got.begin(), got.end()), d.caption);
  EXPECT_FALSE(d.caption.empty());
  w32::VariantClear(&caption);
  w32::VARIANT cls;
  w32::VariantInit(&cls);
  ASSERT_EQ(r.first->Get(u"__CLASS", 0, &cls, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(cls), u"Win32_OperatingSystem");
  w32::VariantClear(&cls);
  // A name the class lacks.
  w32::VARIANT none;
  w32::VariantInit(&none);
  EXPECT_EQ(r.first->Get(u"NoSuchProperty", 0, &none, nullptr, nullptr), w32::WBEM_E_NOT_FOUND);
}

// A class method with input parameters: the registry provider reads back a value this test wrote.
TEST_F(Com, AMethodRunsWithItsInputParameters) {
  const wchar_t* key = L"Software\\VirelithWineSuite";
  const wchar_t value[] = L"read through WMI";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Probe", REG_SZ, value, sizeof value), ERROR_SUCCESS);
  auto services = Connect(u"ROOT\\DEFAULT");
  ASSERT_TRUE(services);
  w32::ComPtr<w32::IWbemClassObject> provider;
  ASSERT_EQ(services->GetObject(Bstr(u"StdRegProv"), 0, nullptr, provider.GetAddressOf(), nullptr), S_OK);
  w32::ComPtr<w32::IWbemClassObject> signature;
  ASSERT_EQ(provider->GetMethod(u"GetStringValue", 0, signature.GetAddressOf(), nullptr), S_OK);
  ASSERT_TRUE(signature);
  w32::ComPtr<w32::IWbemClassObject> in;
  ASSERT_EQ(signature->SpawnInstance(0, in.GetAddressOf()), S_OK);
  w32::VARIANT root;
  w32::VariantInit(&root);
  root.vt = w32::VT_I4;
  root.lVal = static_cast<w32::LONG>(0x80000001u);  // HKEY_CURRENT_USER
  EXPECT_EQ(in->Put(u"hDefKey", 0, &root, 0), S_OK);
  w32::VARIANT subKey;
  w32::VariantInit(&subKey);
  subKey.vt = w32::VT_BSTR;
  subKey.bstrVal = w32::SysAllocString(u"Software\\VirelithWineSuite");
  EXPECT_EQ(in->Put(u"sSubKeyName", 0, &subKey, 0), S_OK);
  w32::VariantClear(&subKey);
  w32::VARIANT name;
  w32::VariantInit(&name);
  name.vt = w32::VT_BSTR;
  name.bstrVal = w32::SysAllocString(u"Probe");
  EXPECT_EQ(in->Put(u"sValueName", 0, &name, 0), S_OK);
  w32::VariantClear(&name);
  w32::ComPtr<w32::IWbemClassObject> out;
  ASSERT_EQ(services->ExecMethod(Bstr(u"StdRegProv"), Bstr(u"GetStringValue"), 0, nullptr, in.Get(),
                                 out.GetAddressOf(), nullptr),
            S_OK);
  ASSERT_TRUE(out);
  w32::VARIANT result;
  w32::VariantInit(&result);
  ASSERT_EQ(out->Get(u"sValue", 0, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(result), u"read through WMI");
  w32::VariantClear(&result);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
}

TEST_F(Com, TheBrightnessClassesAnswerAsWindowsDoesWithoutThem) {
  w32::HRESULT blanket = -1;
  auto services = Connect(u"ROOT\\WMI", &blanket);
  ASSERT_TRUE(services);
  EXPECT_EQ(blanket, S_OK);
  QueryResult r = Query(services.Get(), u"SELECT * FROM WmiMonitorBrightness");
  ::IWbemServices* direct = ConnectDirect(L"ROOT\\WMI");
  ASSERT_NE(direct, nullptr);
  const DirectResult d = QueryDirect(direct, L"SELECT * FROM WmiMonitorBrightness", L"InstanceName");
  direct->Release();
  EXPECT_EQ(r.exec, d.exec);
  EXPECT_EQ(r.next, d.next);
  EXPECT_EQ(r.returned, d.returned);
  EXPECT_FALSE(r.first);  // Wine has no such panel
}

TEST_F(Com, TheEngineTakesItsFailurePathUnderWine) {
  std::ostringstream text;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("wmi", std::make_shared<spdlog::sinks::ostream_sink_mt>(text)));
  const auto level = paneforge::BrightnessManager::GetBrightnessWmi();
  const bool set = paneforge::BrightnessManager::SetBrightnessWmi(50);
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(level.has_value());
  EXPECT_FALSE(set);
  const std::string log = text.str();
  // Connected, then the class is missing: a failed query or no instance, never a level.
  EXPECT_EQ(log.find("Failed to create IWbemLocator"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to connect to WMI"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to set proxy blanket"), std::string::npos) << log;
  EXPECT_TRUE(log.find("[BrightnessManager] WMI query failed (error: ") != std::string::npos ||
              log.find("[BrightnessManager] No WmiMonitorBrightness instances found") != std::string::npos)
      << log;
  EXPECT_TRUE(log.find("[BrightnessManager] WMI query failed (error: ") != std::string::npos ||
              log.find("[BrightnessManager] No WmiMonitorBrightnessMethods instances found") != std::string::npos)
      << log;
  EXPECT_EQ(log.find("WMI GetBrightness: "), std::string::npos) << log;
}

TEST_F(Com, OnlyTheWmiClassesAreMade) {
  w32::IUnknown* object = reinterpret_cast<w32::IUnknown*>(0x1);
  // UI Automation's w32 interface is the layer's own: a Windows without the class.
  EXPECT_EQ(w32::CoCreateInstance(w32::CLSID_CUIAutomation, nullptr, w32::CLSCTX_INPROC_SERVER,
                                  w32::iid_of<w32::IUnknown>(), reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  // An interface w32 does not declare for the class.
  EXPECT_EQ(w32::CoCreateInstance(w32::CLSID_WbemLocator, nullptr, w32::CLSCTX_INPROC_SERVER,
                                  w32::iid_of<w32::IInspectable>(), reinterpret_cast<void**>(&object)),
            E_NOINTERFACE);
  // The status texts, as Windows answers them straight.
  w32::ComPtr<w32::IWbemStatusCodeText> texts;
  const w32::HRESULT made =
      w32::CoCreateInstance(w32::CLSID_WbemStatusCodeText, nullptr, w32::CLSCTX_INPROC_SERVER,
                            w32::iid_of<w32::IWbemStatusCodeText>(), reinterpret_cast<void**>(texts.GetAddressOf()));
  ::IUnknown* direct = nullptr;
  const HRESULT directMade = ::CoCreateInstance(CLSID_WbemStatusCodeText, nullptr, CLSCTX_INPROC_SERVER,
                                                __uuidof(::IWbemStatusCodeText), reinterpret_cast<void**>(&direct));
  if (direct) direct->Release();
  EXPECT_EQ(made, directMade);
  // A proxy the backend did not make.
  EXPECT_EQ(w32::CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                   EOAC_NONE),
            E_NOINTERFACE);
}

}  // namespace
