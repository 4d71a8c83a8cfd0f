// The display, input, process and status exports over an engine whose virtual display, display
// notifications and input the test holds, with the product's window manager over seeded windows.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "kernel/plugin_state.h"
#include "plugin/instance.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/text.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/stub.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"
#include "windows/window_manager.h"

namespace pf = paneforge;
namespace cd = w32::ctl::display;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Text(PFBstr b) {
  std::string out = pf::WideToUtf8(b ? std::u16string(b) : std::u16string());
  w32::SysFreeString(b);
  return out;
}

class RecordingInjector final : public pf::InputInjectorComponent {
 public:
  bool InjectKey(pf::InjectKeyEvent* event, bool mark) override {
    lastKey = event;
    lastMark = mark;
    return true;
  }
  bool InjectMouse(pf::InjectMouseEvent* event) override {
    lastMouse = event;
    return true;
  }
  void SetTargetWindowId(std::int32_t) override {}
  pf::InjectKeyEvent* lastKey = nullptr;
  pf::InjectMouseEvent* lastMouse = nullptr;
  bool lastMark = false;
};

template <class T>
class Shared final : public pf::InputDispatchComponent {
 public:
  explicit Shared(std::shared_ptr<T> t) : t_(std::move(t)) {}
  bool Initialize(std::int32_t a, std::int32_t b, PFInputCallback c, PFInputCallback d) override {
    return t_->Initialize(a, b, c, d);
  }
  void SetPassthrough(bool p) override { t_->SetPassthrough(p); }
  bool IsPassthrough() const override { return t_->IsPassthrough(); }
  void StopGlobalHooksThread() override { t_->StopGlobalHooksThread(); }
  bool StartGlobalHooksThread() override { return t_->StartGlobalHooksThread(); }

 private:
  std::shared_ptr<T> t_;
};

class SharedInjector final : public pf::InputInjectorComponent {
 public:
  explicit SharedInjector(std::shared_ptr<RecordingInjector> t) : t_(std::move(t)) {}
  bool InjectKey(pf::InjectKeyEvent* e, bool m) override { return t_->InjectKey(e, m); }
  bool InjectMouse(pf::InjectMouseEvent* e) override { return t_->InjectMouse(e); }
  void SetTargetWindowId(std::int32_t id) override { t_->SetTargetWindowId(id); }

 private:
  std::shared_ptr<RecordingInjector> t_;
};

class EngineExports : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    cd::SeedLaptop();  // 1920 x 1200 at 150 %, 144 dpi
    pf::g_isMock = false;
    app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
    parts.vd->configured = true;
    parts.vd->rect = {-2880, 0, 0, 1800};
    spdlog::set_level(spdlog::level::debug);
  }
  void TearDown() override {
    PFFinalize();
    pf::SetComponentFactory(pf::ProductComponents());
    w32::ctl::PseudoProcesses::end(app);
    w32::ctl::Inject::clear();
    cd::Reset();
    for (auto pid : started) {
      if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, pid)) {
        w32::TerminateProcess(h, 9);
        w32::CloseHandle(h);
      }
    }
  }
  // An initialised engine with the product's window manager (no list thread) and the test's input.
  void Start(bool withInput = true) {
    auto f = exporttest::Factory(parts);
    auto dispatch = this->dispatch;
    f.inputDispatch = [dispatch](pf::EngineHost&) {
      return std::unique_ptr<pf::InputDispatchComponent>(std::make_unique<Shared<inputtest::RecordingDispatch>>(dispatch));
    };
    auto injector = this->injector;
    f.inputInjector = [injector](pf::EngineHost&, std::shared_ptr<pf::InputRedirectionComponent>) {
      return std::unique_ptr<pf::InputInjectorComponent>(std::make_unique<SharedInjector>(injector));
    };
    pf::SetComponentFactory(f);
    PaneforgeParams p = exporttest::LightParams();
    p.initWindowManager = true;
    p.initInput = withInput;
    ASSERT_TRUE(PFInitialize("", &p));
    ASSERT_TRUE(pf::AcquireEngine()->IsInitialized());
    Manager().RunPass();
  }
  pf::WindowManager& Manager() {
    auto engine = pf::AcquireEngine();
    return *std::dynamic_pointer_cast<pf::WindowManager>(engine->GetWindowManager());
  }
  std::int32_t Seed(std::u16string title, std::u16string className, w32::RECT rect) {
    w32::ctl::SeededWindow w;
    w.className = std::move(className);
    w.title = std::move(title);
    w.rect = rect;
    w32::HWND h = w32::ctl::SeededWindows::seed(app, w);
    hwnds.push_back(h);
    Manager().RunPass();
    auto window = Manager().GetWindowByHwnd(h);
    return window ? window->Id() : -1;
  }

  testsupport::ScopedSimRoot root;
  exporttest::EngineParts parts;
  std::shared_ptr<inputtest::RecordingDispatch> dispatch = std::make_shared<inputtest::RecordingDispatch>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::vector<w32::HWND> hwnds;
  std::vector<w32::DWORD> started;
  w32::DWORD app = 0;
};

// Every guarded export without an engine: its neutral answer and its warning.
struct Guarded {
  const char* name;
  std::function<bool()> neutral;
};

TEST_F(EngineExports, WithoutAnEngineEachGuardedExportWarnsAndAnswersNeutral) {
  DesktopAppRects rects;
  std::memset(&rects, 0x5A, sizeof rects);
  const std::vector<Guarded> cases = {
      {"RurGetRealDesktop", [] { return RurGetRealDesktop() == -1; }},
      {"RurGetVirelithDisplay", [] { return RurGetVirelithDisplay() == -1; }},
      {"RurGetPrimaryDesktopMonitor", [] { return RurGetPrimaryDesktopMonitor() == -1; }},
      {"RurGetDesktopAppRects",
       [&] { return !RurGetDesktopAppRects(&rects) && reinterpret_cast<unsigned char*>(&rects)[0] == 0x5A; }},
      {"RurSetVirelithDisplayScale", [] { RurSetVirelithDisplayScale(125); return true; }},
      {"PFGetVDDpi", [] { return PFGetVDDpi() == 100; }},
      {"PFShowTaskbar", [] { PFShowTaskbar(true); return true; }},
      {"PFAllowDisplayReloadAndReapply", [] { PFAllowDisplayReloadAndReapply(); return true; }},
      {"PFUnregisterDisplayChangeHandler", [] { PFUnregisterDisplayChangeHandler(); return true; }},
      {"InjectKey", [] { return !InjectKey(nullptr, true); }},
      {"InjectMouse", [] { return !InjectMouse(nullptr); }},
      {"SetInputPassthroughMode", [] { SetInputPassthroughMode(true); return true; }},
      {"RurSetCursorAtVDBottomRightCorner", [] { RurSetCursorAtVDBottomRightCorner(); return true; }},
      {"PFMoveCursorToForegroundWindowCenter", [] { return !PFMoveCursorToForegroundWindowCenter(); }},
      {"RurDumpJSON", [] { return Text(RurDumpJSON()).empty(); }},
      {"RurDebugDump", [] { RurDebugDump(); return true; }},
      {"RurGetGPUUtilization", [] { return RurGetGPUUtilization() == 0.0; }},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    EXPECT_TRUE(c.neutral()) << c.name;
    EXPECT_TRUE(logs.contains(std::string("[] [warning] [") + c.name + "] paneforgeInstance is not initialized"))
        << c.name << "\n" << logs.dump();
  }
  // The per-window ones answer neutral through the look-up's warning.
  testsupport::LogCapture logs;
  EXPECT_FALSE(RurIsVirelithDisplay(1));
  EXPECT_FALSE(RurIsMainDisplay(1));
  EXPECT_EQ(RurGetMonitorScalingRatio(1), 0.0f);
  EXPECT_EQ(RurGetMonitorDPIRatio(1), 0.0f);
  EXPECT_FALSE(PFInjectKey(1, 0x41));
  EXPECT_EQ(logs.count("[] [warning] [GetWindow] paneforgeInstance is not initialized"), 5u);

  // The exports that need no engine still answer.
  EXPECT_EQ(RurGetScreenWidth(), 1920);
  EXPECT_EQ(RurGetScreenHeight(), 1200);
  EXPECT_EQ(RurGetScreenX(), 0);
  EXPECT_EQ(RurGetScreenY(), 0);
  w32::SetCursorPos(300, 400);
  PFPoint cursor = RurGetCursorPosition();
  EXPECT_EQ(cursor.x, 300);
  EXPECT_EQ(cursor.y, 400);
  EXPECT_FALSE(PFSIsPreviousLayoutStateSaved());
  EXPECT_FALSE(PFIsProcessRunning("nothing.exe"));

  testsupport::LogCapture touchpad;
  EXPECT_FALSE(PFStartTouchpadGestureListener([](pf::TouchpadGestureEventInterop) {}));
  EXPECT_EQ(touchpad.lines(), (std::vector<std::string>{"[] [debug] [PFStartTouchpadGestureListener]"}));
}

TEST_F(EngineExports, DesktopAppRectsFillWhatIsKnownAndStopAtTheMissingCompanion) {
  cd::SeedVirtualMonitor({.active = true});
  Start();
  const std::int32_t vdDesktop = RurGetVirelithDisplay();
  ASSERT_NE(vdDesktop, -1);
  DesktopAppRects r;
  std::memset(&r, 0x5A, sizeof r);
  EXPECT_FALSE(RurGetDesktopAppRects(&r));
  const std::int32_t expected[14] = {vdDesktop, -1, -2880, 0, 0, 1800, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&r, expected, sizeof expected), 0);
  EXPECT_FALSE(RurGetDesktopAppRects(nullptr));

  const std::int32_t appId = Seed(u"Mirror", u"Virelith.DesktopApp", {-2000, 1200, -800, 1700});
  ASSERT_NE(appId, -1);
  ASSERT_TRUE(RurGetDesktopAppRects(&r));
  EXPECT_EQ(r.desktopAppId, appId);
  EXPECT_EQ(r.desktopAppWindowRect.left, -2000);
  EXPECT_EQ(r.desktopAppWindowRect.bottom, 1700);
  EXPECT_EQ(r.desktopAppClientRect.left, -2000);
  EXPECT_EQ(r.desktopAppClientRect.top, 1200);
  EXPECT_EQ(r.desktopAppClientRect.right - r.desktopAppClientRect.left, 1200);

  w32::ctl::Inject::arm({"ClientToScreen", w32::ERROR_INVALID_WINDOW_HANDLE});
  std::memset(&r, 0x5A, sizeof r);
  EXPECT_FALSE(RurGetDesktopAppRects(&r));
  EXPECT_EQ(r.desktopAppId, appId);  // what was written so far stays
  EXPECT_EQ(r.desktopAppWindowRect.left, -2000);
  EXPECT_EQ(r.desktopAppClientRect.left, 0);
}

TEST_F(EngineExports, MonitorRatiosAndTheMainDisplay) {
  Start();
  const std::int32_t id = Seed(u"Editor", u"Notepad", {100, 100, 900, 700});
  ASSERT_NE(id, -1);
  EXPECT_FLOAT_EQ(RurGetMonitorDPIRatio(id), 1.5f);
  EXPECT_GT(RurGetMonitorScalingRatio(id), 0.0f);
  EXPECT_FALSE(RurIsMainDisplay(id));  // a window, even on the primary monitor
  EXPECT_FALSE(RurIsVirelithDisplay(id));
  const std::int32_t primary = RurGetPrimaryDesktopMonitor();
  ASSERT_NE(primary, -1);
  EXPECT_TRUE(RurIsMainDisplay(primary));
  EXPECT_EQ(RurGetRealDesktop(), primary);
  cd::Fail({"GetDpiForMonitor", static_cast<w32::LONG>(0x80004005), 0, -1});
  EXPECT_EQ(RurGetMonitorDPIRatio(id), 0.0f);
}

TEST_F(EngineExports, VirtualDisplayScaleTaskbarsAndReloadSwitches) {
  testsupport::LogCapture before;
  EXPECT_EQ(PFGetVDDpi(), 100);
  EXPECT_TRUE(before.contains("[] [warning] [PFGetVDDpi] paneforgeInstance is not initialized"));
  Start();
  RurSetVirelithDisplayScale(150);
  EXPECT_EQ(PFGetVDDpi(), 150);
  parts.vd->scale = 0;  // unreadable
  EXPECT_EQ(PFGetVDDpi(), 0);
  PFShowTaskbar(true);
  EXPECT_TRUE(parts.vd->taskbarShown);
  testsupport::LogCapture logs;
  PFAllowDisplayReloadAndReapply();
  PFUnregisterDisplayChangeHandler();
  EXPECT_EQ(parts.events->allows.load(), 1);
  EXPECT_EQ(parts.events->unregisters.load(), 1);
  EXPECT_TRUE(logs.contains("[] [debug] [PFAllowDisplayReloadAndReapply]"));
}

TEST_F(EngineExports, InjectionReachesTheInjectorUnlessInputPassesThrough) {
  Start();
  pf::InjectKeyEvent key{};
  key.keyCode = 0x41;
  pf::InjectMouseEvent mouse{};
  EXPECT_TRUE(InjectKey(&key, true));
  EXPECT_EQ(injector->lastKey, &key);
  EXPECT_TRUE(injector->lastMark);
  EXPECT_TRUE(InjectMouse(&mouse));
  EXPECT_EQ(injector->lastMouse, &mouse);

  SetInputPassthroughMode(true);
  EXPECT_TRUE(dispatch->passthrough);
  injector->lastKey = nullptr;
  injector->lastMouse = nullptr;
  testsupport::LogCapture logs;
  EXPECT_FALSE(InjectKey(&key, true));
  EXPECT_FALSE(InjectMouse(&mouse));
  EXPECT_EQ(injector->lastKey, nullptr);
  EXPECT_EQ(injector->lastMouse, nullptr);
  EXPECT_TRUE(logs.contains("[] [debug] [InjectKey] skip: input passthrough"));
  EXPECT_TRUE(logs.contains("[] [debug] [InjectMouse] skip: input passthrough"));
  // No key identity reaches the log.
  EXPECT_FALSE(logs.containsSubstring("65"));
}

TEST_F(EngineExports, WithoutInputTheInjectionExportsNameTheMissingComponent) {
  Start(false);
  testsupport::LogCapture logs;
  EXPECT_FALSE(InjectKey(nullptr, false));
  SetInputPassthroughMode(true);
  RurSetCursorAtVDBottomRightCorner();
  EXPECT_TRUE(logs.contains("[] [error] [InjectKey] caught an exception: InputDispatchAdaptor is uninitialized"));
  EXPECT_TRUE(logs.contains(
      "[] [error] [SetInputPassthroughMode] caught an exception: InputDispatchAdaptor is uninitialized"));
  EXPECT_TRUE(logs.contains(
      "[] [error] [RurSetCursorAtVDBottomRightCorner] caught an exception: InputDispatchAdaptor is uninitialized"));
}

TEST_F(EngineExports, KeysPostedToAWindowAlwaysIncludeTheKeyUp) {
  Start();
  const std::int32_t id = Seed(u"Editor", u"Notepad", {100, 100, 900, 700});
  ASSERT_TRUE(PFInjectKey(id, 0x41));
  w32::ctl::Inject::arm({"PostMessageW", w32::ERROR_NOT_ENOUGH_MEMORY, w32::ctl::ArgContains(1, "256")});
  EXPECT_FALSE(PFInjectKey(id, 0x42));
  std::vector<std::pair<w32::UINT, w32::WPARAM>> posted;
  for (const auto& m : w32::ctl::SeededWindows::messages(hwnds.back()))
    if (m.posted && (m.message == w32::WM_KEYDOWN || m.message == w32::WM_KEYUP)) posted.emplace_back(m.message, m.wParam);
  EXPECT_EQ(posted, (std::vector<std::pair<w32::UINT, w32::WPARAM>>{
                        {w32::WM_KEYDOWN, 0x41}, {w32::WM_KEYUP, 0x41}, {w32::WM_KEYUP, 0x42}}));
  EXPECT_FALSE(PFInjectKey(9999, 0x41));  // unknown id
}

TEST_F(EngineExports, TheCursorGoesToTheVirtualDisplaysCornerUnlessInputPassesThrough) {
  Start();
  RurSetCursorAtVDBottomRightCorner();
  PFPoint p = RurGetCursorPosition();
  EXPECT_EQ(p.x, -1);
  EXPECT_EQ(p.y, 1799);
  w32::SetCursorPos(10, 10);
  SetInputPassthroughMode(true);
  testsupport::LogCapture logs;
  RurSetCursorAtVDBottomRightCorner();
  EXPECT_TRUE(logs.contains("[] [debug] [RurSetCursorAtVDBottomRightCorner] skip: input passthrough"));
  p = RurGetCursorPosition();
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 10);
}

TEST_F(EngineExports, TheStatusDocumentIsAsciiJsonAndNeedsTheWindowManager) {
  Start();
  Seed(u"Caf\u00e9 menu", u"Notepad", {100, 100, 900, 700});
  const std::string json = Text(RurDumpJSON());
  ASSERT_FALSE(json.empty());
  for (unsigned char c : json) ASSERT_LT(c, 0x80);
  EXPECT_NE(json.find("\\u00e9"), std::string::npos);
  const auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["initialized"], true);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  testsupport::LogCapture logs;
  RurDebugDump();
  EXPECT_EQ(logs.countSubstring("[] [debug] JSON[Paneforge]{"), 1u);
}

TEST_F(EngineExports, TheStatusDocumentWithoutAWindowManagerIsEmpty) {
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = exporttest::LightParams();
  ASSERT_TRUE(PFInitialize("", &p));
  testsupport::LogCapture logs;
  EXPECT_EQ(Text(RurDumpJSON()), "");
  EXPECT_TRUE(logs.contains("[] [error] [RurDumpJSON] caught an exception: WindowManager is uninitialized"));
}

// A switch byte other than 0 or 1 reads as on, and the engine keeps every switch as 0 or 1.
TEST_F(EngineExports, ASwitchByteOtherThanZeroOrOneReadsAsOn) {
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = exporttest::LightParams();
  auto* bytes = reinterpret_cast<unsigned char*>(&p);
  bytes[offsetof(PaneforgeParams, deferSecondPhase)] = 2;
  bytes[offsetof(PaneforgeParams, initWindowManager)] = 0xFF;
  bytes[offsetof(PaneforgeParams, isMock)] = 0x10;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_FALSE(pf::AcquireEngine()->IsInitialized());  // the second phase waits for the client
  EXPECT_TRUE(pf::g_isMock.load());
  ASSERT_TRUE(RurPostGlassesInitialization());
  auto engine = pf::AcquireEngine();
  EXPECT_TRUE(engine->IsInitialized());
  EXPECT_NE(engine->GetWindowManager(), nullptr);
  PaneforgeParams kept = engine->Params();
  const auto* keptBytes = reinterpret_cast<const unsigned char*>(&kept);
  for (std::size_t at : {offsetof(PaneforgeParams, deferSecondPhase), offsetof(PaneforgeParams, initWindowManager),
                         offsetof(PaneforgeParams, isMock), offsetof(PaneforgeParams, initInput)})
    EXPECT_LE(keptBytes[at], 1u) << at;
  EXPECT_EQ(keptBytes[offsetof(PaneforgeParams, deferSecondPhase)], 1u);
}

TEST_F(EngineExports, DetachedLaunchesCheckTheirArgumentsAndRunningProcessesAreFoundByName) {
  ASSERT_TRUE(fs::exists(w32::ctl::Stub::binary())) << w32::ctl::Stub::binary();
  w32::ctl::Stub::install(u"C:\\Windows\\notepad.exe", {{"neverExit", true}});
  const std::string notepad = "C:\\Windows\\notepad.exe";
  testsupport::LogCapture logs;
  EXPECT_FALSE(PFLaunchDetachedProcess(notepad.c_str(), 2, nullptr));
  EXPECT_FALSE(PFLaunchDetachedProcess(nullptr, 0, nullptr));
  EXPECT_FALSE(PFLaunchDetachedProcess(notepad.c_str(), -1, nullptr));
  const char* withNull[] = {"a", nullptr};
  EXPECT_FALSE(PFLaunchDetachedProcess(notepad.c_str(), 2, withNull));
  EXPECT_EQ(logs.count("[] [error] PFLaunchDetachedProcess: Invalid arguments"), 4u);
  EXPECT_TRUE(w32::ctl::Processes::launches().empty());

  EXPECT_FALSE(PFIsProcessRunning("NOTEPAD.EXE"));
  ASSERT_TRUE(PFLaunchDetachedProcess(notepad.c_str(), 0, nullptr));
  const auto launches = w32::ctl::Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  started.push_back(launches[0].pid);
  EXPECT_EQ(launches[0].commandLine, u"\"C:\\Windows\\notepad.exe\"");
  ASSERT_TRUE(testsupport::Eventually([] { return PFIsProcessRunning("NOTEPAD.EXE"); }));
  EXPECT_TRUE(PFIsProcessRunning("notepad.exe"));
  EXPECT_FALSE(PFIsProcessRunning("C:\\Windows\\notepad.exe"));
  EXPECT_FALSE(PFIsProcessRunning("notepad"));
  EXPECT_FALSE(PFIsProcessRunning(nullptr));
}

TEST_F(EngineExports, TheDriverVersionIsCheckedWithoutAnEngine) {
  nlohmann::json j;
  j["SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0003"] = {
      {"DriverDesc", {{"REG_SZ", "Virelith Virtual Display"}}}, {"DriverVersion", {{"REG_SZ", "1.1.14"}}}};
  w32::ctl::Registry::seed("HKLM", j.dump());
  EXPECT_TRUE(RurCheckDriverVersion("1.1.14"));
  EXPECT_FALSE(RurCheckDriverVersion("1.2.0"));
  testsupport::LogCapture logs;
  EXPECT_TRUE(RurCheckDriverVersion(""));
  EXPECT_TRUE(logs.containsSubstring("Minimum display driver version not set"));
  EXPECT_TRUE(RurCheckDriverVersion(nullptr));
}

TEST_F(EngineExports, TheCloneTopologyRefreshesOnlyAnEnginesVirtualDisplay) {
  parts.vd->activates = false;
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = exporttest::LightParams();
  EXPECT_FALSE(PFInitialize("", &p));
  EXPECT_TRUE(PFSetupCloneExternalMonitorTopology());  // the laptop alone: nothing to clone
  EXPECT_EQ(parts.vd->refreshes.load(), 0);
  cd::Reset();  // no primary display: the set-up fails
  EXPECT_FALSE(PFSetupCloneExternalMonitorTopology());
  EXPECT_EQ(parts.vd->refreshes.load(), 0);
  PFFinalize();

  cd::SeedLaptop();
  parts.vd->activates = true;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_TRUE(PFSetupCloneExternalMonitorTopology());
  EXPECT_EQ(parts.vd->refreshes.load(), 1);
}

TEST_F(EngineExports, ThePowerListenerOfTheProductRunsWithTheEngineAndLeavesNoTimerBehind) {
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = exporttest::LightParams();
  p.initPower = true;
  testsupport::LogCapture logs;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_TRUE(logs.contains("[] [info] DeviceState::Loop thread completed initialization. success=true"));
  // The registration answers (display on) started the fail-open timers.
  EXPECT_GT(pf::detached::Running(), 0u);
  PFFinalize();
  EXPECT_EQ(pf::detached::Running(), 0u);
  EXPECT_TRUE(logs.contains("[] [info] DeviceState::Loop exited"));
}

}  // namespace
