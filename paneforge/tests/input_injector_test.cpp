// Injection of the client's keys and mouse into the stand-in desktop, through SendInput and through
// the input-filter driver's endpoint.
#include <gtest/gtest.h>

#include <functional>

#include "input/desktop_monitors.h"
#include "input/driver_proxy.h"
#include "input/input_injector.h"
#include "input_filter_endpoint.h"
#include "input_test_host.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "w32/ctl/display.h"
#include "w32/ctl/input.h"
#include "w32/ctl/window.h"
#include "w32/display.h"
#include "w32/process.h"
#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_manager.h"

namespace pf = paneforge;
using namespace w32;

namespace {

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop({1920, 1200, 60}, 100);
    ctl::input::ClearJournal();
    ctl::Windows::liftForegroundLock();
    app = ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
    secure = std::make_shared<inputtest::FixedMonitor>();
    elevated = std::make_shared<inputtest::FixedMonitor>();
    host.secure = secure;
    host.elevation = elevated;
    host.virtualDisplay = std::make_shared<inputtest::FakeVirtualDisplay>();
  }
  void TearDown() override {
    injector.reset();
    host.injector.reset();
    if (manager) manager->Finalize();
    host.windowManager.reset();
    ctl::PseudoProcesses::end(app);
  }
  HWND Seed(const std::u16string& title, RECT rect, const std::u16string& cls = u"AppWindowClass", HWND parent = nullptr) {
    ctl::SeededWindow w;
    w.className = cls;
    w.title = title;
    w.rect = rect;
    w.parent = parent;
    if (parent) w.style = WS_CHILD | WS_VISIBLE;
    return ctl::SeededWindows::seed(app, w);
  }
  // The window manager over the seeded windows, and the injector (with the driver when given).
  void Start(std::shared_ptr<pf::DriverProxy> driver = nullptr) {
    manager = std::make_shared<pf::WindowManager>(pf::MakeEngineHost(host), false);
    manager->Initialize(u"", false, false, driver == nullptr);
    manager->RunPass();
    host.windowManager = manager;
    injector = std::make_shared<pf::InputInjector>(host, std::move(driver));
    host.injector = injector;
  }
  std::int32_t IdOf(HWND h) {
    auto w = manager->GetWindowByHwnd(h);
    return w ? w->Id() : -1;
  }
  static pf::InjectMouseEvent Mouse(std::int32_t target, std::int32_t action, float x, float y) {
    pf::InjectMouseEvent e{};
    e.inputEvent.targetId = target;
    e.inputEvent.action = action;
    e.x = x;
    e.y = y;
    return e;
  }
  static pf::InjectKeyEvent Key(std::int32_t target, std::int32_t vk, std::int32_t scan = 0, std::int32_t flags = 0) {
    pf::InjectKeyEvent e{};
    e.inputEvent.targetId = target;
    e.keyCode = vk;
    e.origVkCode = vk;
    e.origScanCode = scan;
    e.origFlags = flags;
    return e;
  }
  std::vector<INPUT> Sent() {
    std::vector<INPUT> out;
    for (auto& i : ctl::input::InjectedInputs()) out.push_back(i.input);
    return out;
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs{std::string(), testsupport::LogCapture::kDefaultPattern, spdlog::level::debug};
  inputtest::TestHost host;
  std::shared_ptr<inputtest::FixedMonitor> secure, elevated;
  std::shared_ptr<pf::WindowManager> manager;
  std::shared_ptr<pf::InputInjector> injector;
  DWORD app = 0;
};

}  // namespace

TEST_F(InjectorTest, KeysGoToTheRememberedTargetMarkedWhenAsked) {
  HWND a = Seed(u"Editor", {100, 100, 900, 700});
  HWND b = Seed(u"Mail", {200, 200, 1000, 800});
  Start();
  auto ignored = Key(IdOf(a), 42);
  EXPECT_FALSE(injector->InjectKey(&ignored, false));
  EXPECT_TRUE(Sent().empty());

  // A click on A, then a key without a target: A comes forward before the key.
  ctl::Windows::stealForeground(b);
  auto click = Mouse(IdOf(a), pf::kMouseActionLeftDown, 0.5f, 0.5f);
  ASSERT_TRUE(injector->InjectMouse(&click));
  EXPECT_EQ(injector->TargetWindowId(), IdOf(a));
  ctl::Windows::stealForeground(b);
  auto key = Key(0, 'A', 0x1E, 0);
  key.extraInfo = 5;
  ASSERT_TRUE(injector->InjectKey(&key, false));
  EXPECT_EQ(GetForegroundWindow(), a);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].type, INPUT_KEYBOARD);
  EXPECT_EQ(sent[1].ki.wVk, 'A');
  EXPECT_EQ(sent[1].ki.wScan, 0x1E);
  EXPECT_EQ(sent[1].ki.dwFlags, KEYEVENTF_SCANCODE);
  EXPECT_EQ(sent[1].ki.dwExtraInfo, 5u);
  EXPECT_GT(key.inputEvent.eventTime.spatial_interaction, 0);
  EXPECT_GE(key.inputEvent.eventTime.injection, key.inputEvent.eventTime.spatial_interaction);

  // The window record tells the injector about focus through the manager's host.
  manager->GetWindow(IdOf(b))->SetFocusedWindowId();
  EXPECT_EQ(injector->TargetWindowId(), IdOf(b));
  auto up = Key(0, VK_RCONTROL, 0x1D, LLKHF_EXTENDED | LLKHF_UP);
  ASSERT_TRUE(injector->InjectKey(&up, true));
  EXPECT_EQ(GetForegroundWindow(), b);
  sent = Sent();
  EXPECT_EQ(sent.back().ki.dwFlags, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY);
  EXPECT_EQ(sent.back().ki.dwExtraInfo, pf::kInjectedInputMarker);
  auto shift = Key(0, VK_RSHIFT, 0x36, LLKHF_EXTENDED);
  ASSERT_TRUE(injector->InjectKey(&shift, false));
  EXPECT_EQ(Sent().back().ki.dwFlags, KEYEVENTF_SCANCODE);  // shifts are never extended

  // A target that does not exist only warns; the key still goes.
  auto lost = Key(9999, 'C', 0x2E);
  EXPECT_TRUE(injector->InjectKey(&lost, false));
  EXPECT_TRUE(logs.containsSubstring("No entity found for id 9999 while injecting keyboard, continuing to key injection"));
  EXPECT_FALSE(injector->InjectKey(nullptr, false));
  EXPECT_TRUE(logs.containsSubstring("Null key event"));
  // No key identity reaches the log.
  EXPECT_FALSE(logs.containsSubstring("0x41"));
  EXPECT_FALSE(logs.containsSubstring("0x1e"));
}

TEST_F(InjectorTest, MouseActionsBecomeScreenInputWithTheMarker) {
  HWND a = Seed(u"Editor", {0, 0, 1919, 1000});
  Start();
  struct Case {
    std::int32_t action;
    float x, y;
    DWORD mouseData;
  };
  const Case cases[] = {{pf::kMouseActionWheel, 0.0f, 1.0f, 120},
                        {pf::kMouseActionHWheel, -0.5f, 0.0f, static_cast<DWORD>(-60)},
                        {pf::kMouseActionRightUp, 0.25f, 0.5f, 0}};
  for (const auto& c : cases) {
    ctl::input::ClearJournal();
    auto e = Mouse(IdOf(a), c.action, c.x, c.y);
    ASSERT_TRUE(injector->InjectMouse(&e)) << c.action;
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mi.mouseData, c.mouseData) << c.action;
    EXPECT_EQ(sent[0].mi.dwFlags, static_cast<DWORD>(c.action));
    EXPECT_EQ(sent[0].mi.dwExtraInfo, pf::kInjectedInputMarker);
  }
  // A move to the virtual screen's right edge.
  ctl::input::ClearJournal();
  auto move = Mouse(IdOf(a), pf::kMouseActionMove, 1.0f, 0.0f);
  ASSERT_TRUE(injector->InjectMouse(&move));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mi.dx, 65535);
  EXPECT_EQ(sent[0].mi.dy, 0);
  EXPECT_EQ(sent[0].mi.dwFlags, 0xC001u);
  EXPECT_EQ(sent[0].mi.dwExtraInfo, pf::kInjectedInputMarker);
  POINT p{};
  GetCursorPos(&p);
  EXPECT_EQ(p, (POINT{1919, 0}));

  auto missing = Mouse(4242, pf::kMouseActionMove, 0, 0);
  EXPECT_FALSE(injector->InjectMouse(&missing));
  EXPECT_TRUE(logs.containsSubstring("[InputInjector::InjectMouse] No entity found for id 4242"));
  EXPECT_FALSE(injector->InjectMouse(nullptr));
}

TEST_F(InjectorTest, ARightClickOverTheIconListInjectsNothing) {
  HWND desk = Seed(u"", {0, 0, 1920, 1200}, u"AppWindowClass");
  Seed(u"FolderView", {0, 0, 1920, 1200}, u"SysListView32", desk);
  Start();
  auto e = Mouse(IdOf(desk), pf::kMouseActionRightDown, 0.5f, 0.5f);
  EXPECT_FALSE(injector->InjectMouse(&e));
  EXPECT_TRUE(Sent().empty());
  auto left = Mouse(IdOf(desk), pf::kMouseActionLeftDown, 0.5f, 0.5f);
  EXPECT_TRUE(injector->InjectMouse(&left));
}

TEST_F(InjectorTest, NothingIsInjectedWhileTheSecureDesktopIsUpOrIntoAnElevatedWindow) {
  HWND a = Seed(u"Editor", {100, 100, 900, 700});
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  HWND admin = ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  Start();
  const std::int32_t desk = manager->GetPrimaryDesktop()->Id();
  // Refused: the secure desktop, whatever the target; a key without a target while an elevated
  // window is in front, or a click on a desktop over an elevated window (that window would take
  // the input).
  struct Case {
    const char* name;
    std::function<void(bool)> set;
    std::int32_t keyTarget, mouseTarget;
    float x, y;
  };
  const Case cases[] = {
      {"secure desktop", [&](bool on) { secure->active = on; }, IdOf(a), IdOf(a), 0.5f, 0.5f},
      {"elevated window takes the input", [&](bool on) { ctl::Windows::stealForeground(on ? admin : a); }, 0, desk,
       300.0f / 1920, 200.0f / 1200},
  };
  for (const auto& c : cases) {
    injector->SetTargetWindowId(-1);
    c.set(true);
    auto key = Key(c.keyTarget, 'A', 0x1E);
    EXPECT_FALSE(injector->InjectKey(&key, true)) << c.name;
    auto e = Mouse(c.mouseTarget, pf::kMouseActionLeftDown, c.x, c.y);
    EXPECT_FALSE(injector->InjectMouse(&e)) << c.name;
    c.set(false);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(logs.countSubstring("[InputInjector] skip: secure desktop or elevated foreground"), 4u);
  // The elevation monitor's flag alone refuses nothing: the target's process is asked at the call.
  elevated->active = true;
  auto key = Key(IdOf(a), 'A', 0x1E);
  EXPECT_TRUE(injector->InjectKey(&key, true));
  EXPECT_EQ(Sent().size(), 1u);
  ctl::PseudoProcesses::end(high);
}

// An elevated program in front does not refuse input meant for a normal window: the target comes
// forward first, and only then is the process that takes the input asked.
TEST_F(InjectorTest, AnElevatedWindowInFrontDoesNotRefuseInputForANormalOne) {
  HWND a = Seed(u"Editor", {100, 100, 900, 700});
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  HWND admin = ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  Start();
  ctl::Windows::stealForeground(admin);
  auto key = Key(IdOf(a), 'A', 0x1E);
  EXPECT_TRUE(injector->InjectKey(&key, true));
  EXPECT_EQ(GetForegroundWindow(), a);
  ctl::Windows::stealForeground(admin);
  auto click = Mouse(IdOf(a), pf::kMouseActionLeftDown, 0.5f, 0.5f);
  EXPECT_TRUE(injector->InjectMouse(&click));
  EXPECT_EQ(GetForegroundWindow(), a);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, INPUT_KEYBOARD);
  EXPECT_EQ(sent[1].type, INPUT_MOUSE);
  EXPECT_FALSE(logs.containsSubstring("[InputInjector] skip"));
  ctl::PseudoProcesses::end(high);
}

// A desktop cannot come forward, so a click on it lands on the top-level window under its point,
// or on the desktop where there is none: that window's process decides, whatever is in front.
TEST_F(InjectorTest, AClickOnTheDesktopIsJudgedByTheWindowUnderItsPoint) {
  HWND a = Seed(u"Editor", {1000, 100, 1500, 500});
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  HWND admin = ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  // A child of the elevated window that an ordinary process owns: the click still lands in the
  // elevated program's window.
  Seed(u"Pane", {400, 150, 480, 250}, u"PaneClass", admin);
  Start();
  const std::int32_t desk = manager->GetPrimaryDesktop()->Id();
  struct Point {
    const char* name;
    float x, y;
    bool sent;
  };
  const Point points[] = {
      {"over no window", 0.5f, 1000.0f / 1200, true},
      {"over an ordinary window", 1250.0f / 1920, 300.0f / 1200, true},
      {"over the elevated window", 200.0f / 1920, 200.0f / 1200, false},
      {"over the elevated window's child of an ordinary process", 440.0f / 1920, 200.0f / 1200, false},
  };
  for (HWND front : {admin, a}) {
    for (const auto& p : points) {
      SCOPED_TRACE(std::string(p.name) + (front == admin ? ", elevated window in front" : ", ordinary window in front"));
      ctl::Windows::stealForeground(front);
      ctl::input::ClearJournal();
      injector->SetTargetWindowId(-1);
      for (std::int32_t action : {pf::kMouseActionLeftDown, pf::kMouseActionLeftUp, pf::kMouseActionMove}) {
        auto e = Mouse(desk, action, p.x, p.y);
        EXPECT_EQ(injector->InjectMouse(&e), p.sent) << action;
      }
      EXPECT_EQ(Sent().size(), p.sent ? 3u : 0u);
      // A refused click does not make the desktop the key target.
      EXPECT_EQ(injector->TargetWindowId(), p.sent ? desk : -1);
    }
  }
  // A key goes to what is in front, and is refused there, without a target and with the desktop as
  // its target (a click over no window made it so) alike; the control with an ordinary window in front.
  for (std::int32_t keyTarget : {-1, desk}) {
    for (HWND front : {admin, a}) {
      SCOPED_TRACE(std::string(keyTarget == desk ? "desktop key target" : "no key target") +
                   (front == admin ? ", elevated window in front" : ", ordinary window in front"));
      injector->SetTargetWindowId(keyTarget);
      ctl::Windows::stealForeground(front);
      auto key = Key(0, 'A', 0x1E);
      EXPECT_EQ(injector->InjectKey(&key, true), front != admin);
    }
  }
  ctl::PseudoProcesses::end(high);
}

// The user goes to an elevated window and comes back through the engine's own window: the monitor
// skips its own process and its flag stays set, yet once the client clears passthrough a key and a
// click are sent again.
TEST_F(InjectorTest, InjectionWorksAgainAfterAnElevatedWindowAndTheEnginesOwn) {
  HWND a = Seed(u"Editor", {100, 100, 900, 700});
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  HWND admin = ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  inputtest::OwnTopWindow own;
  auto dispatch = std::make_shared<inputtest::RecordingDispatch>();
  host.dispatch = dispatch;
  auto monitor = std::make_shared<pf::ForegroundElevationMonitor>(host);
  host.elevation = monitor;
  ASSERT_TRUE(monitor->Initialize());
  Start();
  inputtest::ClearMessages();

  ctl::Windows::stealForeground(admin);
  ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 1; }));
  EXPECT_EQ(inputtest::Messages()[0].kind, PF_MSG_ELEVATED_WINDOW_FOCUSED);
  EXPECT_TRUE(dispatch->IsPassthrough());
  // A key without a target would go to the elevated window.
  auto refused = Key(0, 'A', 0x1E);
  EXPECT_FALSE(injector->InjectKey(&refused, true));

  ctl::Windows::stealForeground(own.hwnd);
  ASSERT_TRUE(logs.waitForSubstring("[ForegroundElevationMonitor] skip: self pid=" +
                                    std::to_string(GetCurrentProcessId())));
  EXPECT_TRUE(monitor->IsActive());
  dispatch->SetPassthrough(false);  // the client, through SetInputPassthroughMode
  auto key = Key(IdOf(a), 'A', 0x1E);
  EXPECT_TRUE(injector->InjectKey(&key, true));
  auto click = Mouse(IdOf(a), pf::kMouseActionLeftDown, 0.5f, 0.5f);
  EXPECT_TRUE(injector->InjectMouse(&click));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, INPUT_KEYBOARD);
  EXPECT_EQ(sent[0].ki.wScan, 0x1E);
  EXPECT_EQ(sent[1].type, INPUT_MOUSE);
  EXPECT_EQ(sent[1].mi.dwFlags, static_cast<DWORD>(pf::kMouseActionLeftDown));

  monitor->Finalize();
  host.elevation.reset();
  pf::detached::CancelAndJoinAll();  // the monitor's cursor re-centring
  ctl::PseudoProcesses::end(high);
}

TEST_F(InjectorTest, AOnePixelVirtualScreenFailsTheMove) {
  ctl::display::Reset();
  ctl::display::SeedLaptop({1, 1, 60}, 100);
  HWND a = Seed(u"Tiny", {0, 0, 1, 1});
  Start();
  auto move = Mouse(IdOf(a), pf::kMouseActionMove, 0.0f, 0.0f);
  EXPECT_FALSE(injector->InjectMouse(&move));
  EXPECT_TRUE(logs.containsSubstring("Failed to inject mouse move to x=0, y=0. "));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(InjectorTest, ThroughTheDriverMovesAreAbsoluteAndPressesRelative) {
  testsupport::InputFilterEndpoint endpoint;
  inputtest::Seen seen;
  auto driver = std::make_shared<pf::DriverProxy>(host);
  ASSERT_TRUE(driver->Initialize(1, 1, seen.KeyCb(), seen.MouseCb()));
  HWND a = Seed(u"Editor", {0, 0, 1920, 1200});
  Start(driver);
  auto move = Mouse(IdOf(a), pf::kMouseActionMove, 0.5f, 0.5f);
  ASSERT_TRUE(injector->InjectMouse(&move));
  auto press = Mouse(IdOf(a), pf::kMouseActionLeftDown, 0.5f, 0.5f);
  ASSERT_TRUE(injector->InjectMouse(&press));
  auto left = Key(IdOf(a), VK_LEFT, 0, 0);
  ASSERT_TRUE(injector->InjectKey(&left, false));
  secure->active = true;
  auto refused = Key(IdOf(a), 'A', 0, 0);
  EXPECT_FALSE(injector->InjectKey(&refused, false));
  secure->active = false;

  auto records = endpoint.Injected();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].payload.mouse.Flags, MOUSE_MOVE_ABSOLUTE | MOUSE_VIRTUAL_DESKTOP);
  EXPECT_EQ(records[0].payload.mouse.LastX, static_cast<std::int32_t>(960 * (65535.0f / 1920)));
  EXPECT_EQ(records[1].payload.mouse.ButtonFlags, 0x1);
  EXPECT_EQ(records[1].payload.mouse.Flags, MOUSE_MOVE_NOCOALESCE);
  EXPECT_EQ(records[2].status, pf::kRecordKeyboard);
  EXPECT_EQ(records[2].payload.keyboard.MakeCode, 0x4B);
  EXPECT_EQ(records[2].payload.keyboard.Flags, pf::KEY_E0);
  EXPECT_TRUE(Sent().empty());  // nothing went through SendInput
  injector.reset();
  host.injector.reset();
  driver.reset();
}

TEST_F(InjectorTest, TheMirrorAppsClientAreaMapsOntoThePrimaryMonitorExceptDuringAFrameDrag) {
  ctl::SeededWindow mirror;
  mirror.className = u"Virelith.DesktopApp";
  mirror.title = u"Desktop";
  mirror.rect = {100, 100, 1060, 700};
  mirror.clientRect = RECT{108, 131, 1052, 692};
  HWND app = ctl::SeededWindows::seed(this->app, mirror);
  Start();
  ASSERT_EQ(manager->DesktopAppWindowId(), IdOf(app));
  POINT p{};
  auto over = Mouse(IdOf(app), pf::kMouseActionMove, 0.5f, 0.5f);  // (580, 400): client (472, 269)
  ASSERT_TRUE(injector->InjectMouse(&over));
  GetCursorPos(&p);
  const int wantX = static_cast<int>(1919 * (472.0f / 944.0f) + 0.5f);
  const int wantY = static_cast<int>(1199 * (269.0f / 561.0f) + 0.5f);
  EXPECT_NEAR(p.x, wantX, 1);
  EXPECT_NEAR(p.y, wantY, 1);
  EXPECT_TRUE(logs.containsSubstring("[InputInjector::InjectMouse] cursorInDesktopApp transition: normX=0.500"));

  // A press on the title bar starts a frame drag: moves keep real screen coordinates until the release.
  auto press = Mouse(IdOf(app), pf::kMouseActionLeftDown, 0.5f, 0.02f);
  ASSERT_TRUE(injector->InjectMouse(&press));
  EXPECT_TRUE(logs.containsSubstring("[InputInjector::InjectMouse] Clicking on desktop app frame"));
  ASSERT_TRUE(injector->InjectMouse(&over));
  GetCursorPos(&p);
  EXPECT_NEAR(p.x, 580, 1);
  EXPECT_NEAR(p.y, 400, 1);
  auto release = Mouse(IdOf(app), pf::kMouseActionLeftUp, 0.5f, 0.5f);
  ASSERT_TRUE(injector->InjectMouse(&release));
  ASSERT_TRUE(injector->InjectMouse(&over));
  GetCursorPos(&p);
  EXPECT_NEAR(p.x, wantX, 1);
}
