#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/cfgmgr.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/setupapi.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/registry.h"
#include "w32/setupapi.h"

using namespace w32;
namespace cd = w32::ctl::display;
namespace cs = w32::ctl::setupapi;

namespace {

class MonitorDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Inject::clear();
    cd::Reset();
    laptop = cd::SeedLaptop();
    external = cd::SeedExternalMonitor();
  }
  void TearDown() override {
    ctl::Inject::clear();
    cd::Reset();
  }

  struct Entry {
    DEVINST devInst;
    std::string instanceId;
  };
  static std::vector<Entry> Enumerate(HDEVINFO set) {
    std::vector<Entry> out;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      char id[MAX_DEVICE_ID_LEN];
      DWORD needed = 0;
      EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, &needed));
      EXPECT_EQ(needed, std::strlen(id) + 1);
      EXPECT_TRUE(data.ClassGuid == GUID_DEVCLASS_MONITOR);
      out.push_back({data.DevInst, id});
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return out;
  }
  static HDEVINFO Present() {
    return SetupDiGetClassDevsExA(&GUID_DEVCLASS_MONITOR, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
  }

  testsupport::ScopedSimRoot root;
  cd::Seeded laptop, external;
};

}  // namespace

TEST_F(MonitorDevices, OneDevicePerConnectedMonitorAndSetsAreCounted) {
  HDEVINFO set = Present();
  ASSERT_NE(set, INVALID_HDEVINFO);
  EXPECT_EQ(cs::OpenDeviceInfoSets(), 1u);
  const auto devices = Enumerate(set);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].instanceId.rfind("DISPLAY\\BOE0A1C\\", 0), 0u) << devices[0].instanceId;
  EXPECT_EQ(devices[1].instanceId.rfind("DISPLAY\\DEL41A8\\", 0), 0u) << devices[1].instanceId;
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(cs::OpenDeviceInfoSets(), 0u);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  cd::SetAvailable(external.adapter, external.targetId, false);  // unplugged
  set = Present();
  EXPECT_EQ(Enumerate(set).size(), 1u);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(MonitorDevices, BuiltInPanelIsNotRemovable) {
  HDEVINFO set = Present();
  const auto devices = Enumerate(set);
  SetupDiDestroyDeviceInfoList(set);
  ASSERT_EQ(devices.size(), 2u);
  auto caps = [](DEVINST d) {
    ULONG value = 0, length = sizeof value, type = 0;
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(d, CM_DRP_CAPABILITIES, &type, &value, &length, 0), CR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    return value;
  };
  EXPECT_EQ(caps(devices[0].devInst) & CM_DEVCAP_REMOVABLE, 0u);
  EXPECT_NE(caps(devices[1].devInst) & CM_DEVCAP_REMOVABLE, 0u);
  ULONG status = 0, problem = 0;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, devices[0].devInst, 0), CR_SUCCESS);
  EXPECT_NE(status & DN_STARTED, 0u);
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0xDEAD, 0), CR_INVALID_DEVNODE);

  cs::SetCapabilities(devices[0].instanceId, CM_DEVCAP_REMOVABLE);
  EXPECT_NE(caps(devices[0].devInst) & CM_DEVCAP_REMOVABLE, 0u);
  ULONG small = 0;
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(devices[0].devInst, CM_DRP_CAPABILITIES, nullptr, nullptr, &small, 0),
            CR_BUFFER_SMALL);
  EXPECT_EQ(small, sizeof(ULONG));
}

TEST_F(MonitorDevices, DeviceIdMatchesTheMonitorOfEnumDisplayDevices) {
  HDEVINFO set = Present();
  const auto devices = Enumerate(set);
  SetupDiDestroyDeviceInfoList(set);
  char id[MAX_DEVICE_ID_LEN];
  ASSERT_EQ(CM_Get_Device_IDA(devices[0].devInst, id, sizeof id, 0), CR_SUCCESS);
  EXPECT_EQ(std::string(id), devices[0].instanceId);
  char tiny[4];
  EXPECT_EQ(CM_Get_Device_IDA(devices[0].devInst, tiny, sizeof tiny, 0), CR_BUFFER_SMALL);

  DISPLAY_DEVICEA adapter{};
  adapter.cb = sizeof adapter;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &adapter, 0));
  DISPLAY_DEVICEA monitor{};
  monitor.cb = sizeof monitor;
  ASSERT_TRUE(EnumDisplayDevicesA(adapter.DeviceName, 0, &monitor, 0));
  const std::string monitorId = monitor.DeviceID;  // MONITOR\BOE0A1C\{class}\0001
  EXPECT_EQ(monitorId.substr(0, monitorId.find('\\', 8)), "MONITOR\\BOE0A1C");
}

TEST_F(MonitorDevices, DeviceKeyHoldsTheEdidAndIsReleased) {
  HDEVINFO set = Present();
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  const std::size_t keysBefore = ctl::Registry::openKeys();
  HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  ASSERT_NE(key, INVALID_HKEY_VALUE);
  EXPECT_EQ(ctl::Registry::openKeys(), keysBefore + 1);
  EXPECT_EQ(cs::DeviceKeysOpened(), 1u);

  bool found = false;
  for (DWORD i = 0;; ++i) {
    char name[128];
    BYTE bytes[1024];
    DWORD nameLen = sizeof name, size = sizeof bytes, type = 0;
    const LSTATUS rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, bytes, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    if (std::string(name) == "EDID") {
      found = true;
      EXPECT_EQ(type, REG_BINARY);
      ASSERT_EQ(size, 128u);
      EXPECT_EQ(bytes[21], 30);  // the laptop panel's 30 × 19 cm
      EXPECT_EQ(bytes[22], 19);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(ctl::Registry::openKeys(), keysBefore);
  EXPECT_EQ(SetupDiOpenDevRegKey(set, &data, 7, 0, DIREG_DEV, KEY_READ), INVALID_HKEY_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(MonitorDevices, ArmedFailures) {
  ctl::Inject::arm({.call = "SetupDiGetClassDevsExA", .code = ERROR_INVALID_DATA});
  EXPECT_EQ(Present(), INVALID_HDEVINFO);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(cs::OpenDeviceInfoSets(), 0u);
  ctl::Inject::clear();

  ctl::Inject::arm({.call = "CM_Get_DevNode_Status", .code = CR_NO_SUCH_DEVNODE});
  ULONG status = 0, problem = 0;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 1, 0), CR_NO_SUCH_DEVNODE);
}
