// HID devices in raw input and the HID parser over the layer's device descriptions; the Windows
// Runtime answers, the settings library's loader rules and structured faults.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/module.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/hid.h"
#include "w32/module.h"
#include "w32/seh.h"
#include "w32/sim/proc.h"
#include "w32/winrt.h"

using namespace w32;
namespace hid = w32::ctl::hid;

namespace {

std::vector<BYTE> Preparsed(HANDLE device) {
  UINT size = 0;
  EXPECT_EQ(GetRawInputDeviceInfoW(device, RIDI_PREPARSEDDATA, nullptr, &size), 0u);
  std::vector<BYTE> data(size);
  EXPECT_EQ(GetRawInputDeviceInfoW(device, RIDI_PREPARSEDDATA, data.data(), &size), size);
  return data;
}

class Hid : public ::testing::Test {
 protected:
  void SetUp() override { hid::ClearDevices(); }
  void TearDown() override { hid::ClearDevices(); }
};

TEST_F(Hid, TouchpadDescriptionAndReportsReadBackThroughTheParser) {
  hid::Device d = hid::PrecisionTouchpad(2);
  HANDLE h = hid::AddDevice(d);
  auto data = Preparsed(h);
  auto* pp = reinterpret_cast<PHIDP_PREPARSED_DATA>(data.data());
  HIDP_CAPS caps{};
  ASSERT_EQ(HidP_GetCaps(pp, &caps), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(caps.UsagePage, 0x0D);
  EXPECT_EQ(caps.Usage, 0x05);
  EXPECT_EQ(caps.NumberLinkCollectionNodes, 3);
  EXPECT_EQ(caps.InputReportByteLength, hid::ReportLength(d));
  std::vector<HIDP_VALUE_CAPS> values(caps.NumberInputValueCaps);
  USHORT n = 1;
  EXPECT_EQ(HidP_GetValueCaps(HidP_Input, values.data(), &n, pp), HIDP_STATUS_BUFFER_TOO_SMALL);
  n = caps.NumberInputValueCaps;
  ASSERT_EQ(HidP_GetValueCaps(HidP_Input, values.data(), &n, pp), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(values[2].Units, 0x11u);
  EXPECT_EQ(values[2].UnitsExp, 0x0Eu);

  auto report = hid::TouchReport(d, 2, {{5, 1234, 4321, true, false}, {6, 10, 20, false, true}});
  auto* r = reinterpret_cast<CHAR*>(report.data());
  auto len = static_cast<ULONG>(report.size());
  ULONG count = 0;
  ASSERT_EQ(HidP_GetUsageValue(HidP_Input, 0x0D, 0, 0x54, &count, pp, r, len), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  LONG x = 0;
  ASSERT_EQ(HidP_GetScaledUsageValue(HidP_Input, 0x01, 1, 0x30, &x, pp, r, len), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(x, 1234);
  EXPECT_EQ(HidP_MaxUsageListLength(HidP_Input, 0x0D, pp), 4u);
  std::vector<USAGE> on(4);
  ULONG onCount = 4;
  ASSERT_EQ(HidP_GetUsages(HidP_Input, 0x0D, 1, on.data(), &onCount, pp, r, len), HIDP_STATUS_SUCCESS);
  ASSERT_EQ(onCount, 1u);  // tip on, confidence off
  EXPECT_EQ(on[0], 0x42);

  // The parser's failures.
  EXPECT_EQ(HidP_GetUsageValue(HidP_Input, 0x0D, 0, 0x54, &count, pp, r, len - 1), HIDP_STATUS_INVALID_REPORT_LENGTH);
  EXPECT_EQ(HidP_GetUsageValue(HidP_Input, 0x0D, 9, 0x54, &count, pp, r, len), HIDP_STATUS_USAGE_NOT_FOUND);
  EXPECT_EQ(HidP_GetUsageValue(HidP_Output, 0x0D, 0, 0x54, &count, pp, r, len), HIDP_STATUS_INVALID_REPORT_TYPE);
  report[0] = 9;
  EXPECT_EQ(HidP_GetUsageValue(HidP_Input, 0x0D, 0, 0x54, &count, pp, r, len), HIDP_STATUS_INCOMPATIBLE_REPORT_ID);
  std::vector<BYTE> junk(64, 0);
  EXPECT_EQ(HidP_GetCaps(reinterpret_cast<PHIDP_PREPARSED_DATA>(junk.data()), &caps),
            HIDP_STATUS_INVALID_PREPARSED_DATA);
  EXPECT_EQ(HidP_MaxUsageListLength(HidP_Input, 0x0D, reinterpret_cast<PHIDP_PREPARSED_DATA>(junk.data())), 0u);
}

TEST_F(Hid, UnreadablePreparsedDataAnswersItsSizeButNotItsBytes) {
  hid::Device d = hid::PrecisionTouchpad(1);
  d.preparsed = hid::Preparsed::Unreadable;
  HANDLE h = hid::AddDevice(d);
  UINT size = 0;
  ASSERT_EQ(GetRawInputDeviceInfoW(h, RIDI_PREPARSEDDATA, nullptr, &size), 0u);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> data(size);
  EXPECT_EQ(GetRawInputDeviceInfoW(h, RIDI_PREPARSEDDATA, data.data(), &size), static_cast<UINT>(-1));
  EXPECT_EQ(GetRawInputDeviceInfoW(reinterpret_cast<HANDLE>(0x99), RIDI_DEVICEINFO, nullptr, &size),
            static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  RAWINPUTDEVICELIST list[1];
  UINT count = 0;
  EXPECT_EQ(GetRawInputDeviceList(list, &count, sizeof(RAWINPUTDEVICELIST)), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(GetRawInputDeviceList(list, &count, sizeof(RAWINPUTDEVICELIST)), 1u);
  EXPECT_EQ(list[0].hDevice, h);
  EXPECT_EQ(list[0].dwType, RIM_TYPEHID);
}

TEST(SettingsLoader, SystemFolderOnlyAndTheRequestsAreRecorded) {
  testsupport::ScopedSimRoot root;
  char16_t system[64] = {};
  ASSERT_EQ(GetSystemDirectoryW(system, 64), 19u);
  EXPECT_EQ(std::u16string(system), u"C:\\Windows\\System32");
  EXPECT_EQ(GetSystemDirectoryW(system, 5), 20u);

  ctl::Modules::clearLoadRequests();
  ctl::Modules::addModelled(u"Elsewhere.dll", {}, u"C:\\Tools\\Elsewhere.dll");
  EXPECT_EQ(LoadLibraryExW(u"Elsewhere.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ctl::TouchpadSettings::install();
  EXPECT_EQ(LoadLibraryExW(u"D:\\SettingsHandlers_nt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  HMODULE m = LoadLibraryExW(ctl::TouchpadSettings::kLibraryPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "GetSetting"), nullptr);
  auto requests = ctl::Modules::loadRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2], ctl::TouchpadSettings::kLibraryPath);
  FreeLibrary(m);
  ctl::Modules::remove(u"Elsewhere.dll");
}

// A value the machine cannot store fails as the registry under it would, and the setting keeps its
// value; here every write of the writing process is cut at 100 bytes, shell.json included.
TEST(SettingsLoader, AValueTheMachineCannotStoreFailsAndTheOldOneStays) {
  testsupport::ScopedSimRoot root;
  ctl::TouchpadSettings::install();
  ctl::TouchpadSettings::seedDefaults();
  const std::string id = "SystemSettings_Input_Touch_ThreeFingerTapEnabled";
  const auto before = ctl::TouchpadSettings::value(id);
  const pid_t child = ::fork();
  if (child == 0) {
    sim::SelfRecord();  // known to the machine before its writes are cut
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    HRESULT hr = E_UNEXPECTED;
    try {
      HMODULE m = LoadLibraryExW(ctl::TouchpadSettings::kLibraryPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      auto getSetting = m ? reinterpret_cast<GetSettingFn>(GetProcAddress(m, "GetSetting")) : nullptr;
      HSTRING sid = nullptr, name = nullptr, cls = nullptr, text = nullptr;
      const std::u16string wide(id.begin(), id.end());
      const std::u16string className = u"Windows.Foundation.PropertyValue";
      WindowsCreateString(wide.c_str(), static_cast<UINT32>(wide.size()), &sid);
      WindowsCreateString(u"Value", 5, &name);
      WindowsCreateString(className.c_str(), static_cast<UINT32>(className.size()), &cls);
      WindowsCreateString(u"Nothing", 7, &text);
      ISettingItem* setting = nullptr;
      IPropertyValueStatics* statics = nullptr;
      IInspectable* boxed = nullptr;
      if (getSetting && getSetting(sid, &setting, 0) >= 0 &&
          RoGetActivationFactory(cls, iid_of<IPropertyValueStatics>(), reinterpret_cast<void**>(&statics)) >= 0 &&
          statics->CreateString(text, &boxed) >= 0)
        hr = setting->SetValue(name, boxed);
    } catch (...) {
      ::_exit(2);  // a C++ exception out of a COM call
    }
    ::_exit(hr == HRESULT_FROM_WIN32(ERROR_BADDB) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ctl::TouchpadSettings::value(id), before);
}

TEST(WinRt, PropertyValuesHoldStringsAndOtherClassesAreNotRegistered) {
  HSTRING name = nullptr;
  std::u16string cls = u"Windows.Foundation.PropertyValue";
  ASSERT_EQ(WindowsCreateString(cls.c_str(), static_cast<UINT32>(cls.size()), &name), S_OK);
  IPropertyValueStatics* statics = nullptr;
  ASSERT_EQ(RoGetActivationFactory(name, iid_of<IPropertyValueStatics>(), reinterpret_cast<void**>(&statics)), S_OK);
  HSTRING text = nullptr;
  ASSERT_EQ(WindowsCreateString(u"Nothing", 7, &text), S_OK);
  IInspectable* boxed = nullptr;
  ASSERT_EQ(statics->CreateString(text, &boxed), S_OK);
  IPropertyValue* pv = nullptr;
  ASSERT_EQ(boxed->QueryInterface(&pv), S_OK);
  int type = 0;
  pv->get_Type(&type);
  EXPECT_EQ(type, PropertyType_String);
  HSTRING back = nullptr;
  ASSERT_EQ(pv->GetString(&back), S_OK);
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(back, nullptr)), u"Nothing");
  for (HSTRING s : {name, text, back}) WindowsDeleteString(s);
  pv->Release();
  boxed->Release();
  statics->Release();

  HSTRING other = nullptr;
  ASSERT_EQ(WindowsCreateString(u"Windows.Other", 13, &other), S_OK);
  void* factory = nullptr;
  EXPECT_EQ(RoGetActivationFactory(other, iid_of<IPropertyValueStatics>(), &factory), REGDB_E_CLASSNOTREG);
  WindowsDeleteString(other);
}

TEST(Seh, TrySehStopsOnlyStructuredFaults) {
  EXPECT_EQ(TrySeh([] {}), 0u);
  int after = 0;
  EXPECT_EQ(TrySeh([&] {
              RaiseException(EXCEPTION_ACCESS_VIOLATION);
              after = 1;
            }),
            EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(after, 0);
  EXPECT_THROW(TrySeh([] { throw std::runtime_error("c++"); }), std::runtime_error);
}

}  // namespace
