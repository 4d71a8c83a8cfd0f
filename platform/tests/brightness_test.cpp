// WMI and DDC/CI brightness over the shared display topology.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/com.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ddc.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/wmi.h"

using namespace w32;
namespace cd = w32::ctl::display;
using w32::ctl::Brightness;

namespace {

struct Bstr {
  explicit Bstr(const char16_t* s) : b(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
  BSTR b;
};

class WmiBrightness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    panel = cd::SeedLaptop();
    ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70}));
    Brightness::clearJournal();
  }
  void TearDown() override {
    services.Reset();
    ctl::Inject::clear();
    Brightness::setWmiReturnValue(std::nullopt);
    EXPECT_EQ(Brightness::liveWmiObjects(), 0u);
    CoUninitialize();
    EXPECT_TRUE(ctl::Com::faults().empty());
  }

  HRESULT Connect(const char16_t* ns = u"ROOT\\WMI") {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, iid_of<IWbemLocator>(),
                                  reinterpret_cast<void**>(locator.GetAddressOf()));
    if (FAILED(hr)) return hr;
    hr = locator->ConnectServer(Bstr(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.GetAddressOf());
    if (FAILED(hr)) return hr;
    return CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }

  std::vector<ComPtr<IWbemClassObject>> Query(const char16_t* cls, HRESULT* result = nullptr) {
    std::u16string q = u"SELECT * FROM ";
    q += cls;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = services->ExecQuery(Bstr(u"WQL"), Bstr(q.c_str()), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                     nullptr, e.GetAddressOf());
    if (result) *result = hr;
    std::vector<ComPtr<IWbemClassObject>> out;
    if (FAILED(hr)) return out;
    for (;;) {
      ComPtr<IWbemClassObject> o;
      ULONG n = 0;
      HRESULT next = e->Next(WBEM_INFINITE, 1, o.GetAddressOf(), &n);
      if (FAILED(next) && result) *result = next;
      if (n == 0) {
        EXPECT_TRUE(FAILED(next) || next == WBEM_S_FALSE);
        break;
      }
      out.push_back(o);
    }
    return out;
  }

  static std::u16string Text(IWbemClassObject* o, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(o->Get(name, 0, &v, nullptr, nullptr)) || v.vt != VT_BSTR) return u"?";
    std::u16string s(v.bstrVal);
    VariantClear(&v);
    return s;
  }

  // The method's input parameters as the system fills them; the first failing step's result.
  HRESULT Params(std::optional<BYTE> level, ComPtr<IWbemClassObject>& params) {
    ComPtr<IWbemClassObject> cls, signature;
    HRESULT hr = services->GetObject(Bstr(u"WmiMonitorBrightnessMethods"), 0, nullptr, cls.GetAddressOf(), nullptr);
    if (SUCCEEDED(hr)) hr = cls->GetMethod(u"WmiSetBrightness", 0, signature.GetAddressOf(), nullptr);
    if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, params.ReleaseAndGetAddressOf());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 1;
    if (SUCCEEDED(hr)) hr = params->Put(u"Timeout", 0, &v, 0);
    v.vt = VT_UI1;
    v.bVal = level.value_or(0);
    if (SUCCEEDED(hr) && level) hr = params->Put(u"Brightness", 0, &v, 0);
    return hr;
  }
  ComPtr<IWbemClassObject> Params(std::optional<BYTE> level) {
    ComPtr<IWbemClassObject> params;
    EXPECT_EQ(Params(level, params), S_OK);
    return params;
  }

  // The whole write as the system makes it, after a connection.
  HRESULT SetLevel(std::optional<BYTE> level, ComPtr<IWbemClassObject>* out = nullptr) {
    HRESULT hr = S_OK;
    auto instances = Query(u"WmiMonitorBrightnessMethods", &hr);
    if (FAILED(hr)) return hr;
    if (instances.empty()) return WBEM_E_NOT_FOUND;
    ComPtr<IWbemClassObject> params;
    if (FAILED(hr = Params(level, params))) return hr;
    ComPtr<IWbemClassObject> result;
    hr = services->ExecMethod(Bstr(Text(instances[0].Get(), u"__PATH").c_str()), Bstr(u"WmiSetBrightness"), 0,
                              nullptr, params.Get(), result.GetAddressOf(), nullptr);
    if (out) *out = result;
    return hr;
  }

  testsupport::ScopedSimRoot root;
  cd::Seeded panel;
  ComPtr<IWbemServices> services;
};

TEST_F(WmiBrightness, ReadsAndSetsThePanelThroughItsTwoClasses) {
  ASSERT_EQ(Connect(), S_OK);
  auto panels = Query(u"WmiMonitorBrightness");
  ASSERT_EQ(panels.size(), 1u);
  VARIANT v;
  VariantInit(&v);
  CIMTYPE type = 0;
  ASSERT_EQ(panels[0]->Get(u"CurrentBrightness", 0, &v, &type, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_UI1);
  EXPECT_EQ(v.bVal, 70);
  EXPECT_EQ(type, CIM_UINT8);
  EXPECT_EQ(panels[0]->Get(u"NoSuchProperty", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);

  ASSERT_EQ(SetLevel(1), S_OK);
  EXPECT_EQ(Brightness::levelOf(panel.adapter, panel.targetId), 1u);
  ASSERT_EQ(Brightness::changes().size(), 1u);
  EXPECT_EQ(Brightness::changes()[0].way, "WMI");
  // The path names the panel; the level read afterwards is the new one.
  EXPECT_EQ(Text(Query(u"WmiMonitorBrightnessMethods")[0].Get(), u"__PATH").find(u"WmiMonitorBrightnessMethods.InstanceName=\"DISPLAY\\\\"),
            std::u16string(u"\\\\VIRELITH-SIM\\ROOT\\WMI:").size());
  ASSERT_EQ(Query(u"WmiMonitorBrightness")[0]->Get(u"CurrentBrightness", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.bVal, 1);
}

TEST_F(WmiBrightness, TheMethodsOutputFollowsTheControlSide) {
  ASSERT_EQ(Connect(), S_OK);
  ComPtr<IWbemClassObject> out;
  ASSERT_EQ(SetLevel(40, &out), S_OK);
  EXPECT_EQ(out.Get(), nullptr);  // as on Windows: the method has no output parameters

  Brightness::setWmiReturnValue(0);
  ASSERT_EQ(SetLevel(50, &out), S_OK);
  ASSERT_NE(out.Get(), nullptr);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(out->Get(u"ReturnValue", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 0);
  EXPECT_EQ(Brightness::levelOf(panel.adapter, panel.targetId), 50u);

  Brightness::setWmiReturnValue(5);  // the method reports an error: nothing changes
  ASSERT_EQ(SetLevel(90, &out), S_OK);
  ASSERT_EQ(out->Get(u"ReturnValue", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.lVal, 5);
  EXPECT_EQ(Brightness::levelOf(panel.adapter, panel.targetId), 50u);
}

TEST_F(WmiBrightness, OnlyActivePanelsWithSupportHaveInstances) {
  ASSERT_EQ(Connect(), S_OK);
  auto external = cd::SeedExternalMonitor();
  EXPECT_EQ(Query(u"WmiMonitorBrightness").size(), 1u);  // the external monitor has no WMI instance
  ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.ddc = true}));
  EXPECT_TRUE(Query(u"WmiMonitorBrightness").empty());
  EXPECT_TRUE(Query(u"WmiMonitorBrightnessMethods").empty());
  EXPECT_FALSE(Brightness::seed(external.adapter, 0x9999, {.wmi = true}));
}

TEST_F(WmiBrightness, RefusesWhatWindowsRefuses) {
  EXPECT_EQ(Connect(u"ROOT\\CIMV2"), WBEM_E_INVALID_NAMESPACE);
  ASSERT_EQ(Connect(u"\\\\.\\root\\wmi"), S_OK);
  HRESULT hr = S_OK;
  Query(u"Win32_Processor", &hr);
  EXPECT_EQ(hr, WBEM_E_INVALID_CLASS);
  ComPtr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery(Bstr(u"SQL"), Bstr(u"SELECT * FROM WmiMonitorBrightness"), 0, nullptr, e.GetAddressOf()),
            WBEM_E_INVALID_QUERY_TYPE);
  EXPECT_EQ(services->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT FROM"), 0, nullptr, e.GetAddressOf()), WBEM_E_INVALID_QUERY);

  auto params = Params(std::nullopt);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"bright");
  EXPECT_EQ(params->Put(u"Brightness", 0, &v, 0), WBEM_E_TYPE_MISMATCH);
  VariantClear(&v);
  v.vt = VT_I4;
  v.lVal = 300;  // does not fit the uint8 parameter
  EXPECT_EQ(params->Put(u"Brightness", 0, &v, 0), WBEM_E_TYPE_MISMATCH);

  EXPECT_EQ(SetLevel(std::nullopt), WBEM_E_INVALID_METHOD_PARAMETERS);
  EXPECT_EQ(SetLevel(101), WBEM_E_INVALID_PARAMETER);
  auto path = Text(Query(u"WmiMonitorBrightnessMethods")[0].Get(), u"__PATH");
  ComPtr<IWbemClassObject> out;
  EXPECT_EQ(services->ExecMethod(Bstr(path.c_str()), Bstr(u"WmiSetALSBrightness"), 0, nullptr, Params(3).Get(),
                                 out.GetAddressOf(), nullptr),
            WBEM_E_INVALID_METHOD);
  EXPECT_EQ(services->ExecMethod(Bstr(u"WmiMonitorBrightnessMethods.InstanceName=\"DISPLAY\\\\NONE\\\\1_0\""),
                                 Bstr(u"WmiSetBrightness"), 0, nullptr, Params(3).Get(), out.GetAddressOf(), nullptr),
            WBEM_E_NOT_FOUND);
  EXPECT_EQ(Brightness::levelOf(panel.adapter, panel.targetId), 70u);
  EXPECT_TRUE(Brightness::changes().empty());

  // Blankets are for proxies only.
  ComPtr<IWbemStatusCodeText> text;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemStatusCodeText, nullptr, CLSCTX_INPROC_SERVER, iid_of<IWbemStatusCodeText>(),
                             reinterpret_cast<void**>(text.GetAddressOf())),
            S_OK);
  EXPECT_EQ(CoSetProxyBlanket(text.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_NOINTERFACE);
  BSTR message = nullptr;
  ASSERT_EQ(text->GetErrorCodeText(WBEM_E_INVALID_METHOD_PARAMETERS, 0, 0, &message), S_OK);
  EXPECT_EQ(std::u16string(message), u"Invalid method Parameter(s)");
  SysFreeString(message);
  EXPECT_EQ(text->GetErrorCodeText(E_POINTER, 0, 0, &message), WBEM_E_FAILED);
}

TEST_F(WmiBrightness, EveryNamedStepCanFail) {
  const char* steps[] = {"CoCreateInstance",          "IWbemLocator::ConnectServer",  "CoSetProxyBlanket",
                         "IWbemServices::ExecQuery",  "IEnumWbemClassObject::Next",   "IWbemServices::GetObject",
                         "IWbemClassObject::GetMethod", "IWbemClassObject::SpawnInstance", "IWbemClassObject::Put",
                         "IWbemServices::ExecMethod"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    services.Reset();
    ctl::Inject::clear();
    ctl::Inject::arm({step, static_cast<DWORD>(WBEM_E_ACCESS_DENIED)});
    HRESULT hr = Connect();
    if (SUCCEEDED(hr)) hr = SetLevel(9);
    EXPECT_EQ(hr, WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(ctl::Inject::fired(step), 1u);
    EXPECT_EQ(Brightness::levelOf(panel.adapter, panel.targetId), 70u);
  }
}

class DdcBrightness : public ::testing::Test {
 protected:
  void SetUp() override {
    laptop = cd::SeedLaptop();
    external = cd::SeedExternalMonitor();
    ASSERT_TRUE(Brightness::seed(external.adapter, external.targetId, {.ddc = true, .level = 40, .min = 10, .max = 80}));
    Brightness::clearJournal();
  }
  void TearDown() override {
    ctl::Inject::clear();
    EXPECT_EQ(Brightness::livePhysicalMonitors(), 0u);
  }
  static std::vector<PHYSICAL_MONITOR> Physical(HMONITOR m) {
    DWORD n = 0;
    EXPECT_TRUE(GetNumberOfPhysicalMonitorsFromHMONITOR(m, &n));
    std::vector<PHYSICAL_MONITOR> out(n);
    EXPECT_TRUE(GetPhysicalMonitorsFromHMONITOR(m, n, out.data()));
    return out;
  }
  testsupport::ScopedSimRoot root;
  cd::Seeded laptop, external;
};

TEST_F(DdcBrightness, AMonitorWithSupportReportsAndTakesItsLevel) {
  HMONITOR m = MonitorFromPoint(POINT{1920 + 10, 10}, MONITOR_DEFAULTTONULL);
  ASSERT_NE(m, nullptr);
  auto monitors = Physical(m);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(std::u16string(monitors[0].szPhysicalMonitorDescription), u"DELL U2720Q");
  EXPECT_EQ(Brightness::livePhysicalMonitors(), 1u);
  DWORD lo = 0, cur = 0, hi = 0;
  ASSERT_TRUE(GetMonitorBrightness(monitors[0].hPhysicalMonitor, &lo, &cur, &hi));
  EXPECT_EQ(std::vector<DWORD>({lo, cur, hi}), std::vector<DWORD>({10, 40, 80}));
  ASSERT_TRUE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 1 + 10));
  EXPECT_EQ(Brightness::levelOf(external.adapter, external.targetId), 11u);
  EXPECT_FALSE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 81));  // not scaled: outside the range
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 5));
  ASSERT_EQ(Brightness::changes().size(), 1u);
  EXPECT_EQ(Brightness::changes()[0].way, "DDC/CI");
  ASSERT_TRUE(DestroyPhysicalMonitors(1, monitors.data()));
  EXPECT_FALSE(GetMonitorBrightness(monitors[0].hPhysicalMonitor, &lo, &cur, &hi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DestroyPhysicalMonitors(1, monitors.data()));
}

TEST_F(DdcBrightness, APanelWithoutDdcAndAStaleMonitorFail) {
  HMONITOR m = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL);
  auto monitors = Physical(m);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(std::u16string(monitors[0].szPhysicalMonitorDescription), u"NE140WUM-N6G");
  DWORD lo = 0, cur = 0, hi = 0;
  EXPECT_FALSE(GetMonitorBrightness(monitors[0].hPhysicalMonitor, &lo, &cur, &hi));
  EXPECT_EQ(GetLastError(), ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED);
  EXPECT_FALSE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 50));
  ASSERT_TRUE(DestroyPhysicalMonitors(1, monitors.data()));

  HMONITOR ext = MonitorFromPoint(POINT{1920 + 10, 10}, MONITOR_DEFAULTTONULL);
  auto gone = Physical(ext);
  ASSERT_TRUE(cd::RemoveMonitor(external.adapter, external.targetId));
  EXPECT_FALSE(GetMonitorBrightness(gone[0].hPhysicalMonitor, &lo, &cur, &hi));
  EXPECT_EQ(GetLastError(), ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE);
  ASSERT_TRUE(DestroyPhysicalMonitors(1, gone.data()));
  DWORD n = 0;
  EXPECT_FALSE(GetNumberOfPhysicalMonitorsFromHMONITOR(ext, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MONITOR_HANDLE);
  PHYSICAL_MONITOR one{};
  EXPECT_FALSE(GetPhysicalMonitorsFromHMONITOR(m, 0, &one));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DdcBrightness, InjectedFailuresSetTheLastError) {
  HMONITOR m = MonitorFromPoint(POINT{1920 + 10, 10}, MONITOR_DEFAULTTONULL);
  for (const char* call : {"GetNumberOfPhysicalMonitorsFromHMONITOR", "GetPhysicalMonitorsFromHMONITOR"}) {
    ctl::Inject::arm({call, ERROR_GEN_FAILURE, {}, ctl::Occurrence::next(1)});
    DWORD n = 1;
    PHYSICAL_MONITOR one{};
    BOOL ok = std::string(call).starts_with("GetNumber") ? GetNumberOfPhysicalMonitorsFromHMONITOR(m, &n)
                                                          : GetPhysicalMonitorsFromHMONITOR(m, 1, &one);
    EXPECT_FALSE(ok) << call;
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  }
  auto monitors = Physical(m);
  ctl::Inject::arm({"SetMonitorBrightness", ERROR_GEN_FAILURE, ctl::ArgEquals(1, "50")});
  EXPECT_FALSE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 50));
  EXPECT_TRUE(SetMonitorBrightness(monitors[0].hPhysicalMonitor, 60));
  EXPECT_EQ(Brightness::levelOf(external.adapter, external.targetId), 60u);
  ASSERT_TRUE(DestroyPhysicalMonitors(1, monitors.data()));
}

}  // namespace
