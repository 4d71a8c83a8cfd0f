// The per-window exports over an initialised engine whose window manager models seeded windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "capture/capture_factories.h"
#include "capture/null_session.h"
#include "capture/vdd_session.h"
#include "kernel/plugin_state.h"
#include "plugin/instance.h"
#include "paneforge/paneforge.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "virelith/support/text.h"
#include "w32/ctl/strings.h"
#include "w32/icon.h"
#include "w32/strings.h"
#include "input_test_host.h"
#include "fixed_render_api.h"
#include "kernel/render_api.h"
#include "stub_capture_session.h"
#include "w32/d3d11.h"
#include "windows/window.h"
#include "window_ops_fixture.h"

namespace pf = paneforge;
using pf::testing::HostState;
using pf::testing::SteeredHost;

namespace {

class ReadyEventHandler : public pf::DisplayNotificationsComponent {
 public:
  bool Initialize() override { return true; }
  bool ReloadDeferred() const override { return false; }
  void AllowReloadAndReapply() override {}
};

std::string Text(PFBstr b) {
  std::string out = pf::WideToUtf8(b ? std::u16string(b) : std::u16string());
  w32::SysFreeString(b);
  return out;
}

class WindowExports : public ::testing::Test {
 protected:
  void SetUp() override {
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    pf::g_isMock = false;
    app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  }
  // The product's components with a configured virtual display and ready display notifications.
  static pf::ComponentFactory Components() {
    auto f = pf::ProductComponents();
    f.virtualDisplay = [](const std::string&, const pf::VirtualDisplayParams&) {
      auto vd = std::make_unique<inputtest::FakeVirtualDisplay>();
      vd->configured = true;
      vd->rect = {0, 0, 2880, 1800};
      return std::unique_ptr<pf::VirtualDisplayComponent>(std::move(vd));
    };
    f.windowsEventHandler = [](pf::EngineHost&) {
      return std::unique_ptr<pf::DisplayNotificationsComponent>(std::make_unique<ReadyEventHandler>());
    };
    return f;
  }
  // The engine starts with the client's device, which lives until the engine has ended, as a
  // client's does: the upload thread starts on its own and reads it whenever it gets to run.
  void Start() {
    ASSERT_EQ(testsupport::UseNewRenderDevice(device), w32::S_OK);
    auto f = Components();
    auto state = host;
    f.windowManager = [state](pf::EngineHost&, bool) {
      return std::unique_ptr<pf::WindowManagerComponent>(
          std::make_unique<pf::WindowManager>(std::make_unique<SteeredHost>(state), false));
    };
    pf::SetComponentFactory(f);
    PaneforgeParams p = PaneforgeParamsDefaults();
    p.deferSecondPhase = false;
    p.startWindowListThread = false;
    p.initInput = false;
    p.initDesktopMonitors = false;
    ASSERT_TRUE(PFInitialize("", &p));
    ASSERT_TRUE(pf::AcquireEngine()->IsInitialized());
    spdlog::set_level(spdlog::level::debug);  // the export lines are debug lines
  }
  void TearDown() override {
    PFFinalize();
    pf::SetRenderAPI(nullptr);
    device.Reset();
    pf::SetComponentFactory(pf::ProductComponents());
    w32::ctl::PseudoProcesses::end(app);
    w32::ctl::display::Reset();
    pf::g_isMock = false;
  }
  pf::WindowManager& Manager() {
    auto engine = pf::AcquireEngine();
    return *std::dynamic_pointer_cast<pf::WindowManager>(engine->GetWindowManager());
  }
  // A seeded window of the pseudo-process, modelled by one pass.
  std::int32_t Seed(std::u16string title, std::u16string className = u"AppWindowClass",
                    w32::RECT rect = {100, 100, 900, 700}) {
    w32::ctl::SeededWindow w;
    w.className = std::move(className);
    w.title = std::move(title);
    w.rect = rect;
    w32::HWND h = w32::ctl::SeededWindows::seed(app, w);
    Manager().RunPass();
    auto window = Manager().GetWindowByHwnd(h);
    EXPECT_NE(window, nullptr);
    return window ? window->Id() : -1;
  }

  testsupport::ScopedSimRoot root;
  std::shared_ptr<HostState> host = std::make_shared<HostState>();
  w32::DWORD app = 0;
  w32::ComPtr<w32::ID3D11Device> device;
};

// Every export's neutral answer, for no engine and for an unknown id alike.
struct NeutralCase {
  const char* name;
  std::function<bool()> isNeutral;
};

std::vector<NeutralCase> NeutralCases(std::int32_t id) {
  auto rectZero = [id] {
    PFRect r = RurGetWindowRect(id);
    return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
  };
  auto emptyText = [](PFBstr b) {
    bool ok = b != nullptr && b[0] == 0;
    w32::SysFreeString(b);
    return ok;
  };
  return {
      {"RurGetWindowParentId", [=] { return RurGetWindowParentId(id) == -1; }},
      {"RurGetWindowProcessId", [=] { return RurGetWindowProcessId(id) == -1; }},
      {"RurGetWindowThreadId", [=] { return RurGetWindowThreadId(id) == -1; }},
      {"RurGetWindowHandle", [=] { return RurGetWindowHandle(id) == nullptr; }},
      {"RurGetWindowOwnerHandle", [=] { return RurGetWindowOwnerHandle(id) == nullptr; }},
      {"RurGetWindowParentHandle", [=] { return RurGetWindowParentHandle(id) == nullptr; }},
      {"RurGetWindowInstance", [=] { return RurGetWindowInstance(id) == nullptr; }},
      {"RurGetWindowTitle", [=] { return emptyText(RurGetWindowTitle(id)); }},
      {"RurGetWindowClassName", [=] { return emptyText(RurGetWindowClassName(id)); }},
      {"RurGetWindowProcessName", [=] { return emptyText(RurGetWindowProcessName(id)); }},
      {"RurDumpWindowJSON", [=] { return emptyText(RurDumpWindowJSON(id)); }},
      {"RurGetWindowStyleFlag", [=] { return RurGetWindowStyleFlag(id) == 0; }},
      {"RurGetWindowExtendedStyleFlag", [=] { return RurGetWindowExtendedStyleFlag(id) == 0; }},
      {"RurGetWindowX", [=] { return RurGetWindowX(id) == 0; }},
      {"RurGetWindowY", [=] { return RurGetWindowY(id) == 0; }},
      {"RurGetWindowWidth", [=] { return RurGetWindowWidth(id) == 0; }},
      {"RurGetWindowHeight", [=] { return RurGetWindowHeight(id) == 0; }},
      {"RurGetWindowRect", rectZero},
      {"RurGetWindowShowState", [=] { return RurGetWindowShowState(id) == 0; }},
      {"RurGetWindowZOrder", [=] { return RurGetWindowZOrder(id) == 0; }},
      {"RurIsWindow", [=] { return !RurIsWindow(id); }},
      {"RurIsWindowVisible", [=] { return !RurIsWindowVisible(id); }},
      {"RurIsWindowEnabled", [=] { return !RurIsWindowEnabled(id); }},
      {"RurIsWindowUnicode", [=] { return !RurIsWindowUnicode(id); }},
      {"RurIsWindowZoomed", [=] { return !RurIsWindowZoomed(id); }},
      {"RurIsWindowIconic", [=] { return !RurIsWindowIconic(id); }},
      {"RurIsWindowHungUp", [=] { return !RurIsWindowHungUp(id); }},
      {"RurIsWindowTouchable", [=] { return !RurIsWindowTouchable(id); }},
      {"RurIsWindowSuspended", [=] { return !RurIsWindowSuspended(id); }},
      {"RurIsWindowApplicationFrameWindow", [=] { return !RurIsWindowApplicationFrameWindow(id); }},
      {"RurIsWindowUWP", [=] { return !RurIsWindowUWP(id); }},
      {"RurIsWindowCloaked", [=] { return !RurIsWindowCloaked(id); }},
      {"RurIsWindowUtility", [=] { return !RurIsWindowUtility(id); }},
      {"RurIsWindowFullframe", [=] { return !RurIsWindowFullframe(id); }},
      {"RurIsAltTabWindow", [=] { return !RurIsAltTabWindow(id); }},
      {"RurIsDesktop", [=] { return !RurIsDesktop(id); }},
      {"RurIsWindowInVD", [=] { return !RurIsWindowInVD(id); }},
      {"RurIsVirelithWindow", [=] { return !RurIsVirelithWindow(id); }},
      {"RurShouldTraceWindow", [=] { return !RurShouldTraceWindow(id); }},
      {"RurWindowHasCaptureSession", [=] { return !RurWindowHasCaptureSession(id); }},
      {"RurWindowIsCaptureSessionGDI", [=] { return RurWindowIsCaptureSessionGDI(id); }},
      {"RurWindowIsCaptureSessionWGC", [=] { return RurWindowIsCaptureSessionWGC(id); }},
      {"RurGetWindowTextureState", [=] { return RurGetWindowTextureState(id) == 0; }},
      {"RurGetWindowTextureWidth", [=] { return RurGetWindowTextureWidth(id) == 0; }},
      {"RurGetWindowTextureHeight", [=] { return RurGetWindowTextureHeight(id) == 0; }},
      {"RurGetWindowPixel", [=] { return RurGetWindowPixel(id, 0, 0) == 0; }},
      {"RurGetWindowPixels",
       [=] {
         std::uint8_t px[4] = {};
         return !RurGetWindowPixels(id, px, 0, 0, 1, 1);
       }},
      {"RurGetWindowCursorCaptured", [=] { return !RurGetWindowCursorCaptured(id); }},
      {"RurGetWindowBorderRequired", [=] { return !RurGetWindowBorderRequired(id); }},
      {"RurGetWindowCaptureMetrics", [=] { return RurGetWindowCaptureMetrics(id) == nullptr; }},
      {"RurWindowFocus", [=] { return !RurWindowFocus(id); }},
      {"RurMoveWindowToVirelithDisplayCenter", [=] { return !RurMoveWindowToVirelithDisplayCenter(id); }},
      {"RurProcessWindowOperationsQeueue", [=] { return !RurProcessWindowOperationsQeueue(id); }},
      {"RurCheckWindowExistence", [=] { return !RurCheckWindowExistence(id); }},
      {"RurGetWindowIconWidth", [=] { return RurGetWindowIconWidth(id) == 0; }},
      {"RurGetWindowIconHeight", [=] { return RurGetWindowIconHeight(id) == 0; }},
      {"RurGetWindowIconTexturePtr", [=] { return RurGetWindowIconTexturePtr(id) == nullptr; }},
  };
}

TEST(WindowExportsWithoutEngine, EveryExportAnswersNeutralAndWarnsWithItsName) {
  testsupport::LogCapture logs;
  const auto before = w32::ctl::Strings::liveBstrs();
  for (const auto& c : NeutralCases(1)) EXPECT_TRUE(c.isNeutral()) << c.name;
  EXPECT_EQ(w32::ctl::Strings::liveBstrs(), before);
  EXPECT_TRUE(logs.containsSubstring("[warning] [GetWindow] paneforgeInstance is not initialized"));
  EXPECT_TRUE(logs.containsSubstring("[warning] [RurCheckWindowExistence] paneforgeInstance is not initialized"));
  EXPECT_EQ(RurGetFocusedWindow(), -1);
  EXPECT_EQ(RurGetExclusiveWindow("AppWindowClass"), -1);
  // The void exports do nothing and do not throw.
  RurWindowMinimize(1);
  RurWindowSetSize(1, 10, 10);
  RurWindowStopCapture(1);
  RurDesktopAppWindowClose();
  PFSpreadWindows();
  EXPECT_TRUE(logs.containsSubstring("[warning] [PFSpreadWindows] paneforgeInstance is not initialized"));
}

TEST_F(WindowExports, AnUnknownIdGivesEveryNeutralAnswerWithoutALog) {
  Start();
  Seed(u"Known");
  testsupport::LogCapture logs;
  const auto before = w32::ctl::Strings::liveBstrs();
  for (const auto& c : NeutralCases(9999)) {
    if (std::strcmp(c.name, "RurMoveWindowToVirelithDisplayCenter") == 0) continue;  // logs its own warning
    EXPECT_TRUE(c.isNeutral()) << c.name;
  }
  EXPECT_EQ(w32::ctl::Strings::liveBstrs(), before);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("[warning]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[error]"), std::string::npos) << line;
  }
  EXPECT_TRUE(logs.containsSubstring("got RurWindowFocus 9999"));
}

TEST_F(WindowExports, AKnownWindowAnswersFromItsRecord) {
  Start();
  std::int32_t id = Seed(u"Caf\u00e9 notes");
  ASSERT_GT(id, 0);
  EXPECT_TRUE(RurCheckWindowExistence(id));
  EXPECT_EQ(Text(RurGetWindowTitle(id)), "Caf\xC3\xA9 notes");
  EXPECT_EQ(Text(RurGetWindowClassName(id)), "AppWindowClass");
  EXPECT_EQ(Text(RurGetWindowProcessName(id)), "app.exe");
  EXPECT_EQ(RurGetWindowProcessId(id), static_cast<std::int32_t>(app));
  EXPECT_EQ(RurGetWindowX(id), 100);
  EXPECT_EQ(RurGetWindowY(id), 100);
  EXPECT_EQ(RurGetWindowWidth(id), 800);
  EXPECT_EQ(RurGetWindowHeight(id), 600);
  PFRect r = RurGetWindowRect(id);
  EXPECT_EQ(r.right, 900);
  EXPECT_EQ(r.bottom, 700);
  EXPECT_TRUE(RurIsWindow(id));
  EXPECT_TRUE(RurIsWindowVisible(id));
  EXPECT_TRUE(RurIsWindowEnabled(id));
  EXPECT_TRUE(RurIsWindowUnicode(id));
  EXPECT_NE(RurGetWindowHandle(id), nullptr);
  // The JSON keeps the raw title, non-ASCII escaped.
  std::string json = Text(RurDumpWindowJSON(id));
  EXPECT_NE(json.find("Caf\\u00e9 notes"), std::string::npos) << json;
  // A null session: neither GDI nor WGC, and no capture session.
  EXPECT_FALSE(RurWindowHasCaptureSession(id));
  EXPECT_FALSE(RurWindowIsCaptureSessionGDI(id));
  EXPECT_FALSE(RurWindowIsCaptureSessionWGC(id));
  EXPECT_NE(RurGetWindowCaptureMetrics(id), nullptr);
}

// The point's window, or the known window of its thread, climbing parent by parent: over a window
// the engine does not model the climb reaches the desktop window, whose record is a desktop.
TEST_F(WindowExports, APointOverAnUnmodelledWindowGivesTheDesktop) {
  Start();
  std::int32_t id = Seed(u"Known", u"AppWindowClass", {100, 100, 500, 400});
  const w32::DWORD high =
      w32::ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  w32::ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {600, 100, 900, 400}});
  Manager().RunPass();
  std::int32_t desktop = -1;
  Manager().ForEachWindow([&](const std::shared_ptr<pf::Window>& w) {
    if (w->IsDesktop()) desktop = w->Id();
  });
  ASSERT_GT(desktop, 0);
  EXPECT_EQ(RurGetWindowIdFromPoint(200, 200), id);
  EXPECT_EQ(RurGetWindowIdFromPoint(700, 200), desktop);  // the elevated program's, never modelled
  w32::ctl::PseudoProcesses::end(high);
}

TEST_F(WindowExports, ExclusiveWindowMatchesTheClassExactly) {
  Start();
  std::int32_t id = Seed(u"Tool", u"ExclusiveClass");
  testsupport::LogCapture logs;
  EXPECT_EQ(RurGetExclusiveWindow("ExclusiveClass"), id);
  EXPECT_EQ(RurGetExclusiveWindow("exclusiveclass"), -1);
  EXPECT_EQ(RurGetExclusiveWindow("ExclusiveClas"), -1);
  EXPECT_EQ(RurGetExclusiveWindow("\xC3\x28"), -1);
  EXPECT_TRUE(logs.containsSubstring("[error] [RurGetExclusiveWindow] caught an exception"));
}

TEST_F(WindowExports, RowsWithTheirOwnSteps) {
  Start();
  std::int32_t id = Seed(u"Sized");
  auto window = Manager().GetWindow(id);
  testsupport::LogCapture logs;
  // In mock mode a resize queues and logs nothing; the drain then succeeds with nothing to run.
  pf::g_isMock = true;
  RurWindowSetSize(id, 300, 200);
  EXPECT_EQ(window->Queue().Size(), 0u);
  EXPECT_FALSE(logs.containsSubstring("SetSize["));
  EXPECT_TRUE(RurProcessWindowOperationsQeueue(id));
  pf::g_isMock = false;
  RurWindowSetSize(id, 300, 200);
  EXPECT_TRUE(logs.containsSubstring(fmt::format("[WIN:{}] SetSize[{}](300, 200", id, id)));
  EXPECT_EQ(window->Queue().Size(), 1u);
  // Focus and centring queue and answer true; a desktop takes no un-top-most.
  EXPECT_TRUE(RurWindowFocus(id));
  EXPECT_TRUE(RurMoveWindowToVirelithDisplayCenter(id));
  EXPECT_EQ(window->Queue().Size(), 3u);
  EXPECT_FALSE(RurMoveWindowToVirelithDisplayCenter(4242));
  EXPECT_TRUE(logs.containsSubstring("[warning] RurMoveWindowToVirelithDisplayCenter: Couldn't find window with id 4242"));
  // The wait flag.
  RurSetWaitForUpdate(id, true);
  EXPECT_TRUE(window->WaitsForUpdate());
  RurSetWaitForUpdate(id, false);
  EXPECT_FALSE(window->WaitsForUpdate());
}

TEST_F(WindowExports, DisplaySizeLimitsFollowTheVirtualDisplay) {
  Start();
  std::int32_t id = Seed(u"Limited");
  testsupport::LogCapture logs;
  RurSetWindowDisplaySizeLimits(id, true);
  EXPECT_TRUE(logs.containsSubstring(fmt::format("SetMaxSizeLimits[{}](2680, 1600)", id)));
  RurSetWindowDisplaySizeLimits(id, false);
  EXPECT_TRUE(logs.containsSubstring(fmt::format("SetMaxSizeLimits[{}](0, 0)", id)));
  // Without a virtual display a limit to it changes nothing.
  host->haveDisplay = false;
  logs.clear();
  RurSetWindowDisplaySizeLimits(id, true);
  EXPECT_FALSE(logs.containsSubstring("SetMaxSizeLimits["));
}

TEST_F(WindowExports, CreateCaptureNeedsTheRenderInterface) {
  Start();
  pf::SetRenderAPI(nullptr);  // the client's device gone; the fixture still holds it
  std::int32_t id = Seed(u"Captured");
  testsupport::LogCapture logs;
  EXPECT_FALSE(RurWindowCreateCapture(id));
  EXPECT_TRUE(logs.containsSubstring("[warning] s_renderAPI is not yet initialized"));
  // Stopping leaves a fresh null session for the same id.
  RurWindowStopCapture(id);
  EXPECT_TRUE(logs.containsSubstring(fmt::format("[WIN:{}] StopCapture", id)));
  EXPECT_TRUE(Manager().GetWindow(id)->Session()->IsNull());
}

// A session of a known size, as the capture kinds make them.
class SizedSession : public testsupport::StubCaptureSession {
 public:
  std::int32_t Width() override { return 640; }
  std::int32_t Height() override { return 480; }
  std::string TypeName() override { return "WGC"; }
};

// RurWindowCreateCapture with the window capture's factory replaced for the call.
bool CreateCaptureWith(std::int32_t id, decltype(pf::CaptureFactories::wgcFromWindow) factory) {
  auto& factories = pf::WindowCaptureFactories();
  const auto saved = factories.wgcFromWindow;
  factories.wgcFromWindow = std::move(factory);
  const bool made = RurWindowCreateCapture(id);
  factories.wgcFromWindow = saved;
  return made;
}

TEST_F(WindowExports, TextureStateIsHeightOverWidth) {
  Start();
  std::int32_t id = Seed(u"Sized capture");
  EXPECT_TRUE(CreateCaptureWith(id, [](std::int32_t, w32::HWND, w32::ID3D11Device*) {
    return std::shared_ptr<pf::WindowCaptureSessionBase>(std::make_shared<SizedSession>());
  }));
  EXPECT_EQ(RurGetWindowTextureState(id), (std::uint64_t{480} << 32) | 640u);
  EXPECT_EQ(RurGetWindowTextureWidth(id), 640);
  EXPECT_EQ(RurGetWindowTextureHeight(id), 480);
  EXPECT_TRUE(RurWindowHasCaptureSession(id));
  EXPECT_TRUE(RurWindowIsCaptureSessionWGC(id));
  EXPECT_FALSE(RurWindowIsCaptureSessionGDI(id));
  RurWindowStopCapture(id);
}

// A virtual-monitor session that found no virtual monitor answers 0 to the size exports rather
// than the span between its empty rectangle's extremes.
TEST_F(WindowExports, AVirtualMonitorSessionWithoutAMonitorHasNoSize) {
  Start();
  std::int32_t id = Seed(u"Virtual capture");
  EXPECT_TRUE(CreateCaptureWith(id, [](std::int32_t windowId, w32::HWND, w32::ID3D11Device* d) {
    return pf::MultiDisplayCaptureVDD::CreateFromMonitor(windowId, nullptr, d, 60);
  }));
  EXPECT_EQ(RurGetWindowTextureState(id), 0u);
  EXPECT_EQ(RurGetWindowTextureWidth(id), 0);
  EXPECT_EQ(RurGetWindowTextureHeight(id), 0);
  RurWindowStopCapture(id);
}

TEST_F(WindowExports, CloseAsksAnotherProgramsWindowToClose) {
  Start();
  std::int32_t id = Seed(u"Closing");
  auto h = static_cast<w32::HWND>(RurGetWindowHandle(id));
  testsupport::LogCapture logs;
  RurWindowClose(id);
  EXPECT_TRUE(logs.containsSubstring("[info] Force closing window"));
  EXPECT_FALSE(w32::IsWindow(h));
  Manager().RunPass();
  EXPECT_FALSE(RurCheckWindowExistence(id));
}

TEST_F(WindowExports, SpreadWindowsArrangesThroughTheWindowManager) {
  w32::ctl::display::SeedVirtualMonitor({.active = true});
  Start();
  std::int32_t a = Seed(u"A", u"AppWindowClass", {0, 0, 100, 100});
  std::int32_t b = Seed(u"B", u"AppWindowClass", {0, 0, 100, 100});
  Manager().RunPass();
  // The session-start layout (second pass) spreads them once already.
  for (auto id : {a, b})
    while (Manager().GetWindow(id)->Queue().Pop()) {
    }
  testsupport::LogCapture logs;
  PFSpreadWindows();
  EXPECT_TRUE(logs.containsSubstring("Spreading 2 windows"));
  // Each window got one operation: still queued, or already applied by the manipulation thread.
  for (auto id : {a, b})
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          return Manager().GetWindow(id)->Queue().Size() == 1 ||
                 logs.containsSubstring("[WIN:" + std::to_string(id) + "] SetPosition");
        },
        std::chrono::seconds(10)))
        << id;
}

TEST_F(WindowExports, IconExportsUseTheIconRecord) {
  Start();
  std::int32_t id = Seed(u"Iconed");
  // No icon captured yet: the system icon size.
  EXPECT_EQ(RurGetWindowIconWidth(id), w32::GetSystemMetrics(w32::SM_CXICON));
  EXPECT_EQ(RurGetWindowIconHeight(id), w32::GetSystemMetrics(w32::SM_CYICON));
  auto* captures = Manager().Captures();
  ASSERT_NE(captures, nullptr);
  captures->Queue().Clear();
  RurRequestCaptureIcon(id);
  RurRequestCaptureIcon(id);
  // Queued once; the live icon thread may already have taken it.
  EXPECT_LE(captures->Queue().Size(), 1u);
  EXPECT_EQ(RurGetWindowIconTexturePtr(id), nullptr);
  // A real texture: the live upload thread may copy the captured icon into it at once.
  w32::D3D11_TEXTURE2D_DESC d{};
  d.Width = static_cast<w32::UINT>(RurGetWindowIconWidth(id));
  d.Height = static_cast<w32::UINT>(RurGetWindowIconHeight(id));
  d.MipLevels = d.ArraySize = 1;
  d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  w32::ComPtr<w32::ID3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(&d, nullptr, texture.GetAddressOf()), w32::S_OK);
  RurSetWindowIconTexturePtr(id, texture.Get());
  EXPECT_EQ(RurGetWindowIconTexturePtr(id), texture.Get());
  RurSetWindowIconTexturePtr(id, nullptr);
  EXPECT_EQ(RurGetWindowIconTexturePtr(id), nullptr);
  // The upload thread may still hold the texture it read: the engine ends before the texture goes.
  PFFinalize();
}

// ---- a client whose message callback calls back into the plug-in ----

struct ReentrantClient {
  std::atomic<int> added{0}, removed{0}, other{0};
  std::atomic<std::int64_t> longestCallNs{0};
  std::atomic<std::int64_t> longestOutsideNs{0};
  std::mutex mutex;
  std::vector<std::int32_t> removedIds;
};
ReentrantClient* g_client = nullptr;

// Runs `call`, keeping the longest duration seen in `longest`.
template <class F>
void Timed(std::atomic<std::int64_t>& longest, F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  for (auto seen = longest.load(); ns > seen && !longest.compare_exchange_weak(seen, ns);) {
  }
}

// Every per-window export on the message's window, the capture clean-up first.
void CallEveryWindowExport(std::int32_t id) {
  Timed(g_client->longestCallNs, [&] {
    RurWindowStopCapture(id);
    RurWindowPauseCapture(id);
    RurWindowResumeCapture(id);
    (void)RurWindowCreateCapture(id);
    RurSetWindowDisplaySizeLimits(id, true);
    RurForceWindowUpdateInDisplay(id);
    RurRequestCaptureIcon(id);
    for (const auto& c : NeutralCases(id)) (void)c.isNeutral();
  });
}

void ReentrantOnMessage(Message m) {
  if (!g_client) return;
  if (m.kind == PF_MSG_WINDOW_ADDED) {
    ++g_client->added;
  } else if (m.kind == PF_MSG_WINDOW_REMOVED) {
    std::lock_guard lk(g_client->mutex);
    g_client->removedIds.push_back(m.windowId);
  } else {
    ++g_client->other;
  }
  if (m.windowId > 0) CallEveryWindowExport(m.windowId);
  if (m.kind == PF_MSG_WINDOW_REMOVED) ++g_client->removed;
}

class ReentrantWindowExports : public WindowExports {
 protected:
  // The product's window manager over the engine, its list thread started, messages to the client.
  void StartWithCallback() {
    auto f = Components();
    pf::SetComponentFactory(f);
    g_client = &client;
    PaneforgeParams p = PaneforgeParamsDefaults();
    p.deferSecondPhase = false;
    p.startWindowListThread = true;
    p.initInput = false;
    p.initDesktopMonitors = false;
    p.messageCallback = &ReentrantOnMessage;
    ASSERT_TRUE(PFInitialize("", &p));
  }
  void TearDown() override {
    WindowExports::TearDown();
    g_client = nullptr;
  }
  ReentrantClient client;
};

// Windows come and go in batches while the callback calls every per-window export on every
// message (added, removed, show state, properties) and another thread walks the icons through the
// render event and asks about windows: every pass's messages arrive and every call returns.
TEST_F(ReentrantWindowExports, AMessageCallbackMayCallEveryPerWindowExport) {
  StartWithCallback();
  std::atomic<bool> stop{false};
  std::thread outside([&] {
    auto render = RurGetRenderEventFunc();
    while (!stop.load()) {
      Timed(client.longestOutsideNs, [&] {
        render(0);
        (void)RurCheckWindowExistence(1);
        w32::SysFreeString(RurGetWindowTitle(2));
      });
    }
  });
  // A failed assertion returns early: the walker still ends before its captures go.
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joinOnExit{stop, outside};
  // CI runs 100 windows; PF_REENTRANT_WINDOWS=1000 runs the long form by hand.
  const char* asked = std::getenv("PF_REENTRANT_WINDOWS");
  const int total = std::max(asked ? std::atoi(asked) : 100, 50);
  const int kPerBatch = 50, kBatches = (total + kPerBatch - 1) / kPerBatch;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<w32::HWND> batch;
    for (int i = 0; i < kPerBatch; ++i) {
      w32::ctl::SeededWindow w;
      w.className = u"AppWindowClass";
      w.title = u"w" + pf::Utf8ToWide(std::to_string(b * kPerBatch + i));
      w.rect = {100 + i, 100 + i, 900, 700};
      batch.push_back(w32::ctl::SeededWindows::seed(app, w));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return client.added.load() >= (b + 1) * kPerBatch; },
                                        std::chrono::seconds(60)))
        << "added " << client.added.load();
    // One change each that the next pass reports, then the windows go.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i % 2) w32::ctl::SeededWindows::setShowCmd(batch[i], w32::SW_SHOWMINIMIZED);
      else w32::ctl::SeededWindows::setCloaked(batch[i], true);
    }
    const int otherBefore = client.other.load();
    ASSERT_TRUE(testsupport::Eventually([&] { return client.other.load() >= otherBefore + kPerBatch; },
                                        std::chrono::seconds(60)));
    for (auto h : batch) w32::ctl::SeededWindows::destroy(h);
    ASSERT_TRUE(testsupport::Eventually([&] { return client.removed.load() >= (b + 1) * kPerBatch; },
                                        std::chrono::seconds(60)))
        << "removed " << client.removed.load();
  }
  stop = true;
  outside.join();
  {
    // Each window is removed once, and its id is gone when its message arrives.
    std::lock_guard lk(client.mutex);
    std::set<std::int32_t> unique(client.removedIds.begin(), client.removedIds.end());
    EXPECT_EQ(unique.size(), client.removedIds.size());
    EXPECT_EQ(client.removedIds.size(), static_cast<std::size_t>(kBatches * kPerBatch));
  }
  std::printf("longest export round in the callback %.1f ms, outside it %.1f ms\n",
              static_cast<double>(client.longestCallNs.load()) / 1e6,
              static_cast<double>(client.longestOutsideNs.load()) / 1e6);
}

TEST(WindowExportsWithoutEngine, PowerCallbacksNeedNoEngine) {
  static int calls = 0;
  PFSetPowerSuspendCallback([] { ++calls; });
  PFSetPowerResumeCallback([] { calls += 10; });
  pf::GetClientCallbacks().powerSuspend.Invoke();
  pf::GetClientCallbacks().powerResume.Invoke();
  EXPECT_EQ(calls, 11);
  PFSetPowerSuspendCallback(nullptr);
  PFSetPowerResumeCallback(nullptr);
  EXPECT_FALSE(pf::GetClientCallbacks().powerSuspend.IsSet());
  EXPECT_FALSE(pf::GetClientCallbacks().powerResume.IsSet());
}

}  // namespace

#include <dlfcn.h>

namespace {

// The client binds by name: every export of the windows-and-capture surface is in the library's
// dynamic symbol table, spelled as the client spells it.
TEST(WindowExportsLibrary, EveryNameIsExported) {
  // Kept mapped: its static objects stay reachable rather than showing as leaks of an unloaded module.
  void* lib = dlopen(PF_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* names[] = {
      "RurCheckWindowExistence", "RurGetFocusedWindow", "RurGetWindowIdFromPoint", "RurGetWindowIdUnderCursor",
      "RurGetExclusiveWindow", "RurGetWindowParentId", "RurGetWindowHandle", "RurGetWindowOwnerHandle",
      "RurGetWindowParentHandle", "RurGetWindowInstance", "RurGetWindowProcessId", "RurGetWindowThreadId",
      "RurGetWindowTitle", "RurGetWindowClassName", "RurGetWindowProcessName", "RurGetWindowStyleFlag",
      "RurGetWindowExtendedStyleFlag", "RurDumpWindowJSON", "RurGetWindowX", "RurGetWindowY", "RurGetWindowWidth",
      "RurGetWindowHeight", "RurGetWindowRect", "RurGetWindowShowState", "RurGetWindowZOrder", "RurIsWindow",
      "RurIsWindowVisible", "RurIsWindowEnabled", "RurIsWindowUnicode", "RurIsWindowZoomed", "RurIsWindowIconic",
      "RurIsWindowHungUp", "RurIsWindowTouchable", "RurIsWindowSuspended", "RurIsWindowApplicationFrameWindow",
      "RurIsWindowUWP", "RurIsWindowCloaked", "RurIsWindowUtility", "RurIsWindowFullframe", "RurIsAltTabWindow",
      "RurIsDesktop", "RurIsWindowInVD", "RurIsVirelithWindow", "RurShouldTraceWindow", "RurWindowCreateCapture",
      "RurWindowStartCapture", "RurWindowPauseCapture", "RurWindowResumeCapture", "RurWindowStopCapture",
      "RurWindowHasCaptureSession", "RurWindowIsCaptureSessionGDI", "RurWindowIsCaptureSessionWGC",
      "RurSetWindowTexturePtr", "RurGetWindowTextureState", "RurGetWindowTextureWidth", "RurGetWindowTextureHeight",
      "RurGetWindowPixel", "RurGetWindowPixels", "RurGetWindowCursorCaptured", "RurSetWindowCursorCaptured",
      "RurGetWindowBorderRequired", "RurSetWindowBorderRequired", "RurSetWindowMaxSizeLimits",
      "RurSetWindowDisplaySizeLimits", "RurForceWindowUpdateInDisplay", "RurSetWaitForUpdate",
      "RurGetWindowCaptureMetrics", "RurGetCaptureMetrics", "RurCreateSharedTexture", "RurSetPrioritizedWindow",
      "RurSetWindowFrameCapturedCallback", "RurSetWindowFrameCopiedCallback", "RurSetWindowFrameSizeChangedCallback",
      "RurSetWindowCaptureIsStalledCallback", "PFSetPowerSuspendCallback", "PFSetPowerResumeCallback",
      "RurWindowFocus", "RurWindowMinimize", "RurWindowRestoreMinimized", "RurWindowSetSize",
      "RurDisableWindowTopMost", "RurMoveWindowToVirelithDisplayCenter", "RurWindowClose",
      "RurDesktopAppWindowClose", "RurProcessWindowOperationsQeueue", "PFSpreadWindows",
      "RurRequestCaptureIcon", "RurGetWindowIconWidth", "RurGetWindowIconHeight", "RurGetWindowIconTexturePtr",
      "RurSetWindowIconTexturePtr",
  };
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

}  // namespace
