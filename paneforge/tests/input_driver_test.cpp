// The input-filter driver's client against an endpoint that plays the driver by its protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "input/driver_proxy.h"
#include "input/input_dispatch_adaptor.h"
#include "input_filter_endpoint.h"
#include "input_test_host.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/input.h"
#include "w32/display.h"

namespace pf = paneforge;
using namespace w32;
using testsupport::InputFilterEndpoint;

namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop();
    host.secure = secure;
    host.dispatch = dispatch;
  }
  bool Start(int moveAggregation = 1) {
    proxy = std::make_unique<pf::DriverProxy>(host);
    return proxy->Initialize(moveAggregation, 1, seen.KeyCb(), seen.MouseCb());
  }
  // Puts the records into slots from `first` on, wakes the client and waits for every verdict.
  std::vector<std::uint64_t> Feed(const std::vector<pf::RedirectionRecord>& records, std::size_t first = 0) {
    for (std::size_t i = 0; i < records.size(); ++i) endpoint.Put(first + i, records[i]);
    endpoint.Wake();
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(endpoint.WaitDone(first + i)) << "slot " << first + i;
      out.push_back(endpoint.Status(first + i));
    }
    for (std::size_t i = 0; i < records.size(); ++i) endpoint.Empty(first + i);
    return out;
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
  InputFilterEndpoint endpoint;
  inputtest::TestHost host;
  std::shared_ptr<inputtest::FixedMonitor> secure = std::make_shared<inputtest::FixedMonitor>();
  std::shared_ptr<inputtest::RecordingDispatch> dispatch = std::make_shared<inputtest::RecordingDispatch>();
  inputtest::Seen seen;
  std::unique_ptr<pf::DriverProxy> proxy;
};

pf::RedirectionRecord Sentinel(std::uint32_t tag) {
  pf::RedirectionRecord r{};
  r.status = pf::kRecordSentinel;
  std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + 28, &tag, 4);
  return r;
}

}  // namespace

TEST_F(DriverTest, InitializeSharesTheEventsReadsTheVersionAndStartsRedirection) {
  ASSERT_TRUE(Start());
  auto calls = endpoint.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, pf::kDriverStartRedirection);
  ASSERT_EQ(calls[0].input.size(), 24u);
  pf::RedirectionStartRequest req;
  std::memcpy(&req, calls[0].input.data(), sizeof req);
  EXPECT_EQ(req.magic, 0x100000u);
  EXPECT_NE(req.wakeEvent, 0u);
  EXPECT_NE(req.timeoutEvent, 0u);
  EXPECT_NE(req.wakeEvent, req.timeoutEvent);
  EXPECT_EQ(calls[1].code, pf::kDriverGetVersion);
  EXPECT_EQ(calls[2].code, pf::kDriverSetRedirectionFlags);
  EXPECT_EQ(InputFilterEndpoint::U32(calls[2]), 3u);
  EXPECT_EQ(proxy->RedirectionFlags(), 3u);
  EXPECT_TRUE(logs.containsSubstring("[DriverProxy::Initialize] Input driver version 1.2"));
  EXPECT_TRUE(logs.containsSubstring("[DriverProxy::Initialize] Input driver initialization completed successfully"));
}

TEST_F(DriverTest, TheWalkVisitsSlotsZeroToEightAndWrapsKeepingTheOldBits) {
  ASSERT_TRUE(Start());
  std::vector<pf::RedirectionRecord> records;
  for (std::uint16_t i = 0; i < 9; ++i) {
    auto r = InputFilterEndpoint::Key(0x1E, 0, 100 + i);
    r.status |= 0x3000'0000'0000'0000ull >> 4;  // bits the client keeps
    records.push_back(r);
  }
  records[8] = Sentinel(pf::SentinelTag);
  records[7] = Sentinel(0x12345678);
  auto verdicts = Feed(records);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(verdicts[i], pf::kRecordDone | pf::kRecordConsumed | records[i].status) << i;
  }
  EXPECT_EQ(verdicts[7], pf::kRecordDone | pf::kRecordSentinel);  // another tag: passed
  EXPECT_EQ(verdicts[8], pf::kRecordDone | pf::kRecordConsumed | pf::kRecordSentinel);
  EXPECT_EQ(endpoint.Status(9), 0u);  // the last slot is never visited
  EXPECT_EQ(seen.Keys().size(), 7u);
  EXPECT_TRUE(testsupport::Eventually([&] { return proxy->ReadOffset() == 0u; }));
  auto again = Feed({InputFilterEndpoint::Key(0x30, 0)});
  EXPECT_TRUE(InputFilterEndpoint::Consumed(again[0]));
  EXPECT_EQ(seen.Keys().size(), 8u);
  EXPECT_EQ(seen.Keys().back().keyCode, static_cast<std::uint32_t>('B'));
  EXPECT_TRUE(testsupport::Eventually([&] { return proxy->ReadOffset() == 288u; }));
}

TEST_F(DriverTest, KeysMapThroughTheLayoutAndPauseIsItsOwn) {
  ASSERT_TRUE(Start());
  Feed({InputFilterEndpoint::Key(0x45, pf::KEY_E1), InputFilterEndpoint::Key(0x4B, pf::KEY_E0),
        InputFilterEndpoint::Key(0x1D, pf::KEY_E0 | pf::KEY_BREAK)});
  auto keys = seen.Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].keyCode, 0x13u);
  EXPECT_EQ(keys[1].keyCode, static_cast<std::uint32_t>(VK_LEFT));
  EXPECT_EQ(keys[1].scanCode, 0xE04Bu);
  EXPECT_TRUE(keys[1].down);
  EXPECT_EQ(keys[2].keyCode, static_cast<std::uint32_t>(VK_RCONTROL));
  EXPECT_FALSE(keys[2].down);
  EXPECT_EQ(keys[2].flags, static_cast<std::uint32_t>(pf::KEY_E0 | pf::KEY_BREAK));
}

TEST_F(DriverTest, MouseRecordsGoToTheClientExceptAbsoluteOnes) {
  ASSERT_TRUE(Start(2));
  auto v = Feed({InputFilterEndpoint::Mouse(1, 0), InputFilterEndpoint::Mouse(1, 0),
                 InputFilterEndpoint::Mouse(30000, 30000, 0, MOUSE_MOVE_ABSOLUTE)});
  EXPECT_TRUE(InputFilterEndpoint::Consumed(v[0]));  // held, still the client's
  EXPECT_TRUE(InputFilterEndpoint::Consumed(v[1]));
  EXPECT_FALSE(InputFilterEndpoint::Consumed(v[2]));
  ASSERT_EQ(seen.Mice().size(), 1u);
  EXPECT_EQ(seen.Mice()[0].deltaX, 2);
  EXPECT_TRUE(logs.containsSubstring("Absolute mouse event received. Ignoring."));
}

TEST_F(DriverTest, OnTheSecureDesktopEveryRecordPassesAndNothingReachesTheClient) {
  ASSERT_TRUE(Start());
  secure->active = true;
  auto v = Feed({InputFilterEndpoint::Key(0x1E, 0), InputFilterEndpoint::Mouse(3, 3, 0x1)});
  EXPECT_FALSE(InputFilterEndpoint::Consumed(v[0]));
  EXPECT_FALSE(InputFilterEndpoint::Consumed(v[1]));
  EXPECT_TRUE(seen.Keys().empty());
  EXPECT_TRUE(seen.Mice().empty());
}

TEST_F(DriverTest, PassthroughLetsKeysAndTheMouseToWindowsUnforwarded) {
  ASSERT_TRUE(Start());
  dispatch->passthrough = true;
  auto v = Feed({InputFilterEndpoint::Key(0x1E, 0), InputFilterEndpoint::Mouse(3, 3)});
  EXPECT_FALSE(InputFilterEndpoint::Consumed(v[0]));
  EXPECT_TRUE(seen.Keys().empty());
  // Windows gets the report and raw input forwards it from there.
  EXPECT_FALSE(InputFilterEndpoint::Consumed(v[1]));
  EXPECT_TRUE(seen.Mice().empty());
}

// The whole road of one report with the driver and passthrough on: the driver's verdict, then
// Windows' raw input for the report that passed, both feeding the same client callback.
TEST_F(DriverTest, InPassthroughOneMouseReportReachesTheClientOnce) {
  auto adaptor = std::make_shared<pf::InputDispatchAdaptor>(host);
  ASSERT_TRUE(adaptor->Initialize(1, 1, seen.MouseCb(), seen.KeyCb()));
  host.dispatch = adaptor;
  ASSERT_TRUE(Start());
  adaptor->SetPassthrough(true);

  auto press = InputFilterEndpoint::Mouse(5, 0, RI_MOUSE_LEFT_BUTTON_DOWN);
  auto v = Feed({press});
  ASSERT_FALSE(InputFilterEndpoint::Consumed(v[0]));
  RAWMOUSE raw{};
  raw.usButtonFlags = RI_MOUSE_LEFT_BUTTON_DOWN;
  raw.lLastX = 5;
  ctl::input::UserMouse(raw);  // what Windows does with a report that passed
  // A release after it, through raw input only: once it arrived, everything before it has.
  RAWMOUSE release{};
  release.usButtonFlags = RI_MOUSE_LEFT_BUTTON_UP;
  ctl::input::UserMouse(release);
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto mice = seen.Mice();
    return !mice.empty() && mice.back().message == static_cast<std::int32_t>(WM_LBUTTONUP);
  }));
  auto mice = seen.Mice();
  ASSERT_EQ(mice.size(), 2u);
  EXPECT_EQ(mice[0].message, static_cast<std::int32_t>(WM_LBUTTONDOWN));
  EXPECT_EQ(mice[0].deltaX, 5);
  EXPECT_EQ(mice[0].deltaY, 0);
}

TEST_F(DriverTest, TheTimeoutRewindsAndResumesWithTheCurrentFlags) {
  ASSERT_TRUE(Start());
  Feed({InputFilterEndpoint::Key(0x1E, 0), InputFilterEndpoint::Key(0x1E, pf::KEY_BREAK)});
  EXPECT_TRUE(testsupport::Eventually([&] { return proxy->ReadOffset() == 576u; }));
  endpoint.SignalTimeout();
  ASSERT_TRUE(logs.waitForSubstring("OnRedirectionPaused called. Resuming"));
  ASSERT_TRUE(testsupport::Eventually([&] { return endpoint.CallsOf(pf::kDriverSetRedirectionFlags).size() == 2; }));
  EXPECT_TRUE(logs.containsInOrder({"[] [warning] Redirection timeout signaled",
                                    "[] [warning] OnRedirectionPaused called. Resuming",
                                    "[] [info] Resuming input redirection with flags=0x3"}))
      << logs.dump();
  EXPECT_EQ(InputFilterEndpoint::U32(endpoint.CallsOf(pf::kDriverSetRedirectionFlags)[1]), 3u);
  auto v = Feed({InputFilterEndpoint::Key(0x1F, 0)});  // the walk starts again at slot 0
  EXPECT_TRUE(InputFilterEndpoint::Consumed(v[0]));
  EXPECT_TRUE(testsupport::Eventually([&] { return proxy->ReadOffset() == 288u; }));
}

TEST_F(DriverTest, AStartReplyWithABadQueueFailsInitialize) {
  struct Case {
    std::uint64_t address;
    std::uint64_t size;
  };
  static std::uint8_t arena[1024];
  const Case cases[] = {{reinterpret_cast<std::uintptr_t>(arena), 100},
                        {0, 2880},
                        {reinterpret_cast<std::uintptr_t>(arena), 575}};
  for (const auto& c : cases) {
    logs.clear();
    endpoint.AnswerBadQueue(c.address, c.size);
    EXPECT_FALSE(Start());
    EXPECT_TRUE(logs.containsSubstring("Failed to start input redirection. Error code: 13"));
    EXPECT_TRUE(logs.containsSubstring("[DriverProxy::Initialize] IQvInputRedirection initialization failed."));
    EXPECT_TRUE(endpoint.CallsOf(pf::kDriverEndRedirection).size() >= 1u);  // Shutdown ran
    EXPECT_TRUE(testsupport::Eventually([&] { return proxy->ReadOffset() == 0u; }));
    proxy.reset();
  }
  for (auto b : arena) ASSERT_EQ(b, 0);  // nothing written into the short queue
}

TEST_F(DriverTest, StoppingTwiceAndOperationsWithoutADevice) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(proxy->InputRedirectionStop(), 0u);
  auto stops = endpoint.CallsOf(pf::kDriverStopRedirection);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(InputFilterEndpoint::U32(stops[0]), 0u);
  EXPECT_FALSE(logs.containsSubstring("Requesting flush"));
  EXPECT_EQ(proxy->InputRedirectionStop(), 0u);
  EXPECT_TRUE(logs.containsSubstring("Redirection already zero 0x0 (asked for 0x7)"));
  proxy.reset();

  pf::DriverProxy idle(host);
  struct Case {
    const char* name;
    std::function<DWORD()> call;
  };
  pf::InjectKeyEvent key{};
  const Case cases[] = {
      {"IQvInputRedirection::InputRedirectionStart", [&] { return idle.InputRedirectionStart(); }},
      {"IQvInputRedirection::InputRedirectionStop", [&] { return idle.InputRedirectionStop(); }},
      {"IQvInputRedirection::GetDriverVersion",
       [&] {
         std::uint32_t a, b;
         return idle.GetDriverVersion(&a, &b);
       }},
      {"IQvInputRedirection::InjectKeyboardInput",
       [&] { return idle.InjectKeyboardInput(key) ? DWORD{0} : ERROR_INVALID_STATE; }},
      {"IQvInputRedirection::InjectRelativeMouseInput", [&] { return idle.InjectRelativeMouseInput(1, 0); }},
      {"IQvInputRedirection::InjectAbsoluteMouseInput", [&] { return idle.InjectAbsoluteMouseInput(1, 1); }}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), ERROR_INVALID_STATE) << c.name;
    EXPECT_TRUE(logs.containsSubstring(std::string(c.name) + " Driver not started. m_inputRedirectionFlags=0x0"))
        << c.name;
  }
}

TEST_F(DriverTest, WithoutTheDeviceInitializeFails) {
  pf::DriverProxy lonely(host);
  ctl::Devices::Unregister(u"QvInputFlt");
  EXPECT_FALSE(lonely.Initialize(1, 1, seen.KeyCb(), seen.MouseCb()));
  EXPECT_TRUE(logs.containsSubstring("Failed to open device \\\\.\\QvInputFlt. Native error:"));
  EXPECT_TRUE(logs.containsSubstring("Failed to open management device. Error: 2"));
}

TEST_F(DriverTest, InjectedRecordsCarryTheUnitIdTheMarkerAndSplitScanCodes) {
  ASSERT_TRUE(Start());
  pf::InjectKeyEvent left{};
  left.keyCode = VK_LEFT;
  ASSERT_TRUE(proxy->InjectKeyboardInput(left));
  pf::InjectKeyEvent up{};
  up.keyCode = 'A';
  up.inputEvent.action = pf::kKeyActionUp;
  up.extraInfo = pf::kInjectedInputMarker;
  ASSERT_TRUE(proxy->InjectKeyboardInput(up));
  pf::InjectKeyEvent echoed{};  // a key the driver gave us, sent back as it came
  echoed.origScanCode = 0xE01D;
  echoed.origFlags = pf::KEY_BREAK;
  ASSERT_TRUE(proxy->InjectKeyboardInput(echoed));
  pf::InjectMouseEvent move{};
  move.inputEvent.action = pf::kMouseActionMove;
  int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  ASSERT_TRUE(proxy->InjectMouseInput(move, POINT{width / 2, 0}, 0));
  pf::InjectMouseEvent press{};
  press.inputEvent.action = pf::kMouseActionLeftDown;
  ASSERT_TRUE(proxy->InjectMouseInput(press, POINT{5, 5}, 0));
  pf::InjectMouseEvent wheel{};
  wheel.inputEvent.action = pf::kMouseActionWheel;
  ASSERT_TRUE(proxy->InjectMouseInput(wheel, POINT{5, 5}, -120));

  auto injected = endpoint.Injected();
  ASSERT_EQ(injected.size(), 6u);
  for (auto& r : injected) {
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.payload.keyboard.UnitId, pf::InjectedUnitId);
  }
  EXPECT_EQ(injected[0].status, pf::kRecordKeyboard);
  EXPECT_EQ(injected[0].payload.keyboard.MakeCode, 0x4B);
  EXPECT_EQ(injected[0].payload.keyboard.Flags, pf::KEY_E0);
  EXPECT_EQ(injected[1].payload.keyboard.MakeCode, 0x1E);
  EXPECT_EQ(injected[1].payload.keyboard.Flags, pf::KEY_BREAK);
  EXPECT_EQ(injected[1].payload.keyboard.ExtraInformation, pf::kInjectedInputMarker);
  EXPECT_EQ(injected[2].payload.keyboard.MakeCode, 0x1D);
  EXPECT_EQ(injected[2].payload.keyboard.Flags, pf::KEY_E0 | pf::KEY_BREAK);
  EXPECT_EQ(injected[3].status, pf::kRecordMouse);
  EXPECT_EQ(injected[3].payload.mouse.Flags, MOUSE_MOVE_ABSOLUTE | MOUSE_VIRTUAL_DESKTOP);
  EXPECT_EQ(injected[3].payload.mouse.LastX, static_cast<std::int32_t>(width / 2 * (65535.0f / width)));
  EXPECT_EQ(injected[3].payload.mouse.LastY, 0);
  EXPECT_EQ(injected[4].payload.mouse.Flags, MOUSE_MOVE_NOCOALESCE);
  EXPECT_EQ(injected[4].payload.mouse.ButtonFlags, 0x1);
  EXPECT_EQ(injected[4].payload.mouse.LastX, 0);
  EXPECT_EQ(injected[4].payload.mouse.ExtraInformation, pf::kInjectedInputMarker);
  EXPECT_EQ(injected[5].payload.mouse.ButtonFlags, 0x400);
  EXPECT_EQ(injected[5].payload.mouse.ButtonData, 0xFF88);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&injected[i]);
    for (std::size_t b = 36; b < sizeof(pf::RedirectionRecord); ++b) ASSERT_EQ(bytes[b], 0) << i << " " << b;
  }
}

TEST_F(DriverTest, FinalizeStopsRedirectionAndEndsTheWorker) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(proxy->Finalize(), 0u);
  EXPECT_EQ(logs.countSubstring("Shutting down the driver"), 1u);
  EXPECT_EQ(endpoint.CallsOf(pf::kDriverStopRedirection).size(), 1u);
  EXPECT_EQ(endpoint.CallsOf(pf::kDriverEndRedirection).size(), 1u);
  EXPECT_TRUE(logs.containsSubstring("Redirection worker thread stopped"));
  EXPECT_TRUE(logs.containsSubstring("Redirection shutdown complete"));
  EXPECT_EQ(proxy->InputRedirectionStart(), ERROR_INVALID_STATE);
}

TEST_F(DriverTest, EveryShutdownIsLogged) {
  {
    pf::DriverProxy idle(host);  // never started: its destruction still shuts down
  }
  EXPECT_EQ(logs.countSubstring("Shutting down the driver"), 1u);
  ASSERT_TRUE(Start());
  EXPECT_EQ(proxy->Finalize(), 0u);
  EXPECT_EQ(proxy->Finalize(), 0u);  // nothing left to shut down, said all the same
  EXPECT_EQ(logs.countSubstring("Shutting down the driver"), 3u);
  proxy.reset();  // the destructor's Finalize
  EXPECT_EQ(logs.countSubstring("Shutting down the driver"), 4u);
}
