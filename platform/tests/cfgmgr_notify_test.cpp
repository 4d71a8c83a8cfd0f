#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/cfgmgr_notify.h"
#include "w32/ctl/cfgmgr_notify.h"
#include "w32/ctl/display.h"
#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;
namespace cd = w32::ctl::display;

namespace {

struct Seen {
  std::mutex m;
  std::vector<std::pair<CM_NOTIFY_ACTION, std::u16string>> events;
  std::atomic<bool> block{false};
  std::atomic<bool> inside{false};
  HCMNOTIFICATION self = nullptr;
  CONFIGRET fromInside = CR_SUCCESS;
  bool unregisterInside = false;
};

DWORD Callback(HCMNOTIFICATION h, PVOID ctx, CM_NOTIFY_ACTION action, CM_NOTIFY_EVENT_DATA* data, DWORD size) {
  auto* s = static_cast<Seen*>(ctx);
  EXPECT_EQ(data->FilterType, CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE);
  EXPECT_EQ(data->u.DeviceInterface.ClassGuid, GUID_DEVINTERFACE_MONITOR);
  std::u16string link(data->u.DeviceInterface.SymbolicLink);
  EXPECT_LE(offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + (link.size() + 1) * 2, size);
  {
    std::lock_guard lk(s->m);
    s->events.push_back({action, link});
  }
  if (s->unregisterInside) s->fromInside = CM_Unregister_Notification(h);
  s->inside = true;
  while (s->block) std::this_thread::yield();
  s->inside = false;
  return ERROR_SUCCESS;
}

CM_NOTIFY_FILTER MonitorFilter() {
  CM_NOTIFY_FILTER f;
  std::memset(&f, 0, sizeof f);
  f.cbSize = sizeof f;
  f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  f.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_MONITOR;
  return f;
}

class CfgMgrNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    cd::SeedLaptop();
  }
  void TearDown() override { cd::Reset(); }
  testsupport::ScopedSimRoot root;
};

TEST_F(CfgMgrNotifications, MonitorsArriveAndLeaveWithTheTopology) {
  Seen seen;
  auto f = MonitorFilter();
  HCMNOTIFICATION h = nullptr;
  ASSERT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_SUCCESS);
  ctl::CfgMgrNotify::poll();
  EXPECT_TRUE(seen.events.empty());  // monitors present at registration are not reported

  auto ext = cd::SeedExternalMonitor();
  ctl::CfgMgrNotify::poll();
  cd::RemoveMonitor(ext.adapter, ext.targetId);
  ctl::CfgMgrNotify::poll();
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].first, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
  EXPECT_EQ(seen.events[1].first, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
  EXPECT_EQ(seen.events[0].second, seen.events[1].second);
  EXPECT_NE(seen.events[0].second.find(u"DEL41A8"), std::u16string::npos);
  EXPECT_NE(seen.events[0].second.find(u"{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"), std::u16string::npos);
  EXPECT_EQ(CM_Unregister_Notification(h), CR_SUCCESS);
  EXPECT_EQ(CM_Unregister_Notification(h), CR_INVALID_DATA);
}

TEST_F(CfgMgrNotifications, UnpublishedDevicePathArrivesWhenPublished) {
  Seen seen;
  auto f = MonitorFilter();
  HCMNOTIFICATION h = nullptr;
  ASSERT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_SUCCESS);
  const auto m = cd::SeedVirtualMonitor({.modes = {{2880, 1800, 60}}, .publishDevicePath = false});
  ctl::CfgMgrNotify::poll();
  EXPECT_TRUE(seen.events.empty());
  cd::PublishDevicePath(m.adapter, m.targetId);
  ctl::CfgMgrNotify::poll();
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_NE(seen.events[0].second.find(u"LNX0000"), std::u16string::npos);
  EXPECT_EQ(CM_Unregister_Notification(h), CR_SUCCESS);
}

TEST_F(CfgMgrNotifications, UnregisterWaitsForTheCallbackInFlight) {
  Seen seen;
  seen.block = true;
  auto f = MonitorFilter();
  HCMNOTIFICATION h = nullptr;
  ASSERT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_SUCCESS);
  std::thread injector([] { ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\?\\X"); });
  if (!testsupport::Eventually([&] { return seen.inside.load(); })) {
    seen.block = false;
    injector.join();
    FAIL() << "the callback never ran";
  }
  std::atomic<bool> returned{false};
  std::thread unreg([&] {
    EXPECT_EQ(CM_Unregister_Notification(h), CR_SUCCESS);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // still inside the callback
  seen.block = false;
  unreg.join();
  injector.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ctl::CfgMgrNotify::registrations(), 0u);
}

TEST_F(CfgMgrNotifications, UnregisterFromInsideItsCallbackFails) {
  Seen seen;
  seen.unregisterInside = true;
  auto f = MonitorFilter();
  HCMNOTIFICATION h = nullptr;
  ASSERT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_SUCCESS);
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\?\\X");
  EXPECT_EQ(seen.fromInside, CR_FAILURE);
  EXPECT_EQ(CM_Unregister_Notification(h), CR_SUCCESS);
}

TEST_F(CfgMgrNotifications, RejectsOtherFilters) {
  Seen seen;
  auto f = MonitorFilter();
  HCMNOTIFICATION h = nullptr;
  f.cbSize = 100;
  EXPECT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_INVALID_DATA);
  f = MonitorFilter();
  f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
  EXPECT_EQ(CM_Register_Notification(&f, &seen, &Callback, &h), CR_INVALID_DATA);
  f = MonitorFilter();
  EXPECT_EQ(CM_Register_Notification(&f, &seen, nullptr, &h), CR_INVALID_POINTER);
}

}  // namespace
