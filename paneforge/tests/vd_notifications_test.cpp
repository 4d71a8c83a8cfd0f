#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display_notifications/suppression.h"
#include "display_notifications/windows_event_handler.h"
#include "plugin/engine.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/cfgmgr_notify.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;

namespace {

std::mutex g_mutex;
std::vector<Message> g_messages;
void OnMessage(Message m) {
  std::lock_guard lk(g_mutex);
  g_messages.push_back(m);
}
std::vector<Message> Messages() {
  std::lock_guard lk(g_mutex);
  return g_messages;
}

struct CountingDisplay : VirtualDisplayComponent {
  std::atomic<int>* reloads;
  std::vector<std::int64_t>* reloadTimesMs;
  std::mutex* m;
  bool ActivateVD(std::int32_t) override { return true; }
  bool Virelithify() override {
    std::lock_guard lk(*m);
    reloadTimesMs->push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(w32::steady_clock::now().time_since_epoch()).count());
    ++*reloads;
    return true;
  }
  void Unvirelithify(bool) override {}
  void TurnItOff() override {}
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  bool Configured() const override { return false; }
  w32::RECT MonitorRect() const override { return {}; }
};

using testsupport::Eventually;

const std::u16string kRealLink = u"\\\\?\\DISPLAY#DEL41A8#5&d1a0&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
const std::u16string kVdLink = u"\\\\?\\DISPLAY#LNX0000#5&a100&0&UID257#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_mutex);
      g_messages.clear();
    }
    SuspendSuppression() = false;
    DisplayOffSuppression() = false;
    cd::Reset();
    cd::SeedLaptop();
    ctl::Clock::manual();
    ComponentFactory f;
    f.virtualDisplay = [this](const std::string&, const VirtualDisplayParams&) {
      auto d = std::make_unique<CountingDisplay>();
      d->reloads = &reloads;
      d->reloadTimesMs = &reloadTimes;
      d->m = &timesMutex;
      return std::unique_ptr<VirtualDisplayComponent>(std::move(d));
    };
    engine = std::make_unique<Paneforge>("", f);
    PaneforgeParams params{};
    params.messageCallback = &OnMessage;
    engine->InitializeMessageManager(params);
    ASSERT_TRUE(engine->ActivateDisplay(params));
    handler = std::make_unique<WindowsEventHandler>(*engine);
    handler->SetDesktopProbe([this] {
      return secure.load() ? WindowsEventHandler::InputDesktop::Secure : WindowsEventHandler::InputDesktop::Interactive;
    });
    ASSERT_TRUE(handler->Initialize());
  }
  void TearDown() override {
    handler.reset();
    engine.reset();
    SuspendSuppression() = false;
    DisplayOffSuppression() = false;
    ctl::Clock::real();
    cd::Reset();
  }
  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(w32::steady_clock::now().time_since_epoch()).count();
  }
  std::vector<std::int64_t> ReloadTimes() {
    std::lock_guard lk(timesMutex);
    return reloadTimes;
  }

  testsupport::ScopedSimRoot root;
  std::atomic<int> reloads{0};
  std::vector<std::int64_t> reloadTimes;
  std::mutex timesMutex;
  std::atomic<bool> secure{false};
  std::unique_ptr<Paneforge> engine;
  std::unique_ptr<WindowsEventHandler> handler;
};

TEST_F(Notifications, ArrivalsWithinTheDebounceGiveOneReload) {
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    if (i) ctl::Clock::advance(std::chrono::milliseconds(200));
    last = NowMs();
    ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, kRealLink);
  }
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.kind, PF_MSG_DISPLAY_DEVICE_ARRIVED);
    EXPECT_EQ(m.windowId, -1);
    EXPECT_EQ(m.value, 0u);
  }
  ctl::Clock::advance(std::chrono::milliseconds(499));
  EXPECT_EQ(reloads.load(), 0);
  ctl::Clock::advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return reloads.load() == 1; }));
  EXPECT_EQ(ReloadTimes().front(), last + 500);
  ctl::Clock::advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(reloads.load(), 1);
}

TEST_F(Notifications, TopologyChangesArriveAsInterfaceEvents) {
  testsupport::LogCapture logs;
  cd::SeedExternalMonitor();
  ctl::CfgMgrNotify::poll();
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 1; }));
  EXPECT_EQ(Messages()[0].kind, PF_MSG_DISPLAY_DEVICE_ARRIVED);
  EXPECT_TRUE(logs.containsSubstring("Display device change detected (0). Device: \\\\?\\DISPLAY#DEL41A8#"));
}

TEST_F(Notifications, VirtualMonitorsOwnEventsReloadNothing) {
  testsupport::LogCapture logs;
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, kVdLink);
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, kVdLink);
  ctl::Clock::advance(std::chrono::milliseconds(2000));
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].kind, PF_MSG_DISPLAY_DEVICE_ARRIVED);
  EXPECT_EQ(msgs[1].kind, PF_MSG_DISPLAY_DEVICE_REMOVED);
  EXPECT_EQ(logs.countSubstring("VD self-notification, skipping Virelithify"), 2u);
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_FALSE(DisplayOffSuppression().load());
}

TEST_F(Notifications, RealRemovalSuppressesUntilAllowed) {
  testsupport::LogCapture logs;
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, kRealLink);
  EXPECT_TRUE(DisplayOffSuppression().load());
  ctl::Clock::advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return logs.containsSubstring("suppressed for display-off, skipping Reload/Virelithify"); }));
  EXPECT_EQ(reloads.load(), 0);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].kind, PF_MSG_DISPLAY_DEVICE_REMOVED);

  handler->AllowReloadAndReapply();
  EXPECT_FALSE(DisplayOffSuppression().load());
  ctl::Clock::advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(Eventually([&] { return reloads.load() == 1; }));
}

TEST_F(Notifications, SuspendMessageWinsWhenBothFlagsAreSet) {
  testsupport::LogCapture logs;
  SuspendSuppression() = true;
  DisplayOffSuppression() = true;
  handler->RequestReload();
  ctl::Clock::advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return logs.containsSubstring("suppressed for suspend/resume"); }));
  EXPECT_FALSE(logs.containsSubstring("suppressed for display-off"));
  EXPECT_EQ(reloads.load(), 0);
}

TEST_F(Notifications, SecureDesktopDefersUntilTheNextRequest) {
  secure = true;
  handler->RequestReload();
  ctl::Clock::advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return handler->ReloadDeferred(); }));
  EXPECT_EQ(reloads.load(), 0);
  secure = false;
  handler->RequestReload();
  ctl::Clock::advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return reloads.load() == 1; }));
  EXPECT_FALSE(handler->ReloadDeferred());
}

TEST_F(Notifications, OtherActionsAreOnlyLogged) {
  testsupport::LogCapture logs;
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED, kRealLink);
  ctl::CfgMgrNotify::inject(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT, kRealLink);
  EXPECT_TRUE(logs.containsSubstring("[info] [DeviceNotificationCallback] Unsupported action 8"));
  EXPECT_TRUE(logs.containsSubstring("[warning] [DeviceNotificationCallback] Unknown action 6"));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Notifications, UnregisterTwice) {
  EXPECT_TRUE(handler->Unregister());
  EXPECT_TRUE(handler->Unregister());
  EXPECT_EQ(ctl::CfgMgrNotify::registrations(), 0u);
}

}  // namespace
