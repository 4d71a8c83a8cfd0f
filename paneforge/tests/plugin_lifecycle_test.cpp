// The engine's two phases, its progress codes and its teardown order, driven
// through the exports with test doubles of the components.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "input/desktop_monitors.h"
#include "kernel/components.h"
#include "paneforge/ui_automation.h"
#include "plugin/engine.h"
#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "manual_clock_run.h"
#include "thread_list.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/com.h"
#include "w32/ctl/input.h"
#include "w32/ctl/process.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/unity.h"
#include "w32/ctl/window.h"
#include "w32/process.h"
#include "w32/com.h"
#include "w32/errors.h"
#include "w32/thread.h"
#include "w32/msgbox.h"

namespace pf = paneforge;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// ---- what the doubles did, in order ---------------------------------------

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lk(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mutex);
    return entries;
  }
  void Clear() {
    std::lock_guard lk(mutex);
    entries.clear();
  }
  // The entries from the first one equal to `from` on.
  std::vector<std::string> From(const std::string& from) {
    auto all = Get();
    auto it = std::find(all.begin(), all.end(), from);
    return {it, all.end()};
  }
};
Journal g_journal;

// What the doubles answer.
struct Script {
  bool activate = true;
  bool activateThrows = false;
  bool virelithify = true;
  bool windowsEventHandler = true;
  bool secureDesktop = true;
  bool elevation = true;
  bool windowManagerThrows = false;
  bool inputDispatch = true;
  bool driverProxy = true;
  bool power = true;
  bool gpu = true;
  bool wmSends = false;                     // the window manager's list thread sends messages
  std::function<void()> wmInitializeHook;  // runs inside WindowManager::Initialize
};
Script g_script;
pf::VirtualDisplayParams g_vdParams;
std::string g_vdDevice;
std::atomic<int> g_copyPasses{0};
std::atomic<int> g_iconCopies{0};

class FakeVirtualDisplay : public pf::VirtualDisplayComponent {
 public:
  bool ActivateVD(std::int32_t gpu) override {
    g_journal.Add(fmt::format("VD.ActivateVD({})", gpu));
    if (g_script.activateThrows) throw std::runtime_error("no driver");
    return g_script.activate;
  }
  bool Virelithify() override {
    g_journal.Add("VD.Virelithify");
    return g_script.virelithify;
  }
  void Unvirelithify(bool force) override { g_journal.Add(fmt::format("VD.Unvirelithify({})", force)); }
  void TurnItOff() override { g_journal.Add("VD.TurnItOff"); }
  nlohmann::json ToJson() override { return {{"device", "fake"}}; }
  bool Configured() const override { return false; }
  w32::RECT MonitorRect() const override { return {}; }
  ~FakeVirtualDisplay() override { g_journal.Add("~VirelithDisplay"); }
};

class FakeWindowsEventHandler : public pf::DisplayNotificationsComponent {
 public:
  bool Initialize() override {
    g_journal.Add("WindowsEventHandler.Initialize");
    return g_script.windowsEventHandler;
  }
  bool ReloadDeferred() const override { return false; }
  void AllowReloadAndReapply() override {}
  ~FakeWindowsEventHandler() override { g_journal.Add("~WindowsEventHandler"); }
};

class FakeMonitor : public pf::DesktopMonitorComponent {
 public:
  FakeMonitor(std::string name, bool ok) : name_(std::move(name)), ok_(ok) {}
  bool Initialize() override {
    g_journal.Add(name_ + ".Initialize");
    return ok_;
  }
  bool IsActive() const override { return false; }
  bool Finalize() override { return true; }
  ~FakeMonitor() override { g_journal.Add("~" + name_); }

 private:
  std::string name_;
  bool ok_;
};

class FakeWindowManager : public pf::WindowManagerComponent {
 public:
  FakeWindowManager(pf::EngineHost& engine, bool monitorUnity) : engine_(engine) {
    g_journal.Add(fmt::format("WindowManager({})", monitorUnity));
  }
  void Initialize(const std::u16string& dataFolder, bool own, bool verify, bool noDriver) override {
    g_journal.Add(fmt::format("WindowManager.Initialize({},{},{})", own, verify, noDriver));
    if (g_script.wmInitializeHook) g_script.wmInitializeHook();
    if (g_script.windowManagerThrows) throw std::runtime_error("no windows");
  }
  void StartWindowHandleListThread() override {
    g_journal.Add("WindowManager.StartWindowHandleListThread");
    if (g_script.wmSends && !sender_.joinable())
      sender_ = std::thread([this] {
        for (int sent = 0; sent < 2000 && !stop_.load(); ++sent) {
          if (auto mm = engine_.GetMessageManager()) mm->Send(pf::MakeMessage(pf::MessageKind::WindowAdded, 1, 2));
          std::this_thread::yield();
        }
      });
  }
  void CopyUploadedIcons() override { g_iconCopies.fetch_add(1); }
  nlohmann::json WindowsToJson() override { return nlohmann::json::array(); }
  ~FakeWindowManager() override {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    g_journal.Add("~WindowManager");
  }

 private:
  pf::EngineHost& engine_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

class FakeDriverProxy : public pf::InputRedirectionComponent {
 public:
  bool Initialize(std::int32_t m, std::int32_t s, PFInputCallback, PFInputCallback) override {
    g_journal.Add(fmt::format("DriverProxy.Initialize({},{})", m, s));
    return g_script.driverProxy;
  }
  ~FakeDriverProxy() override { g_journal.Add("~DriverProxy"); }
};

class FakeInputDispatch : public pf::InputDispatchComponent {
 public:
  bool Initialize(std::int32_t m, std::int32_t s, PFInputCallback mouse, PFInputCallback key) override {
    g_journal.Add(fmt::format("InputDispatchAdaptor.Initialize({},{},mouse={},key={})", m, s, mouse != nullptr,
                              key != nullptr));
    return g_script.inputDispatch;
  }
  void SetPassthrough(bool) override {}
  bool IsPassthrough() const override { return false; }
  void StopGlobalHooksThread() override {}
  bool StartGlobalHooksThread() override { return true; }
  ~FakeInputDispatch() override { g_journal.Add("~InputDispatchAdaptor"); }
};

class FakeInjector : public pf::InputInjectorComponent {
 public:
  explicit FakeInjector(bool redirection) { g_journal.Add(fmt::format("InputInjector(redirection={})", redirection)); }
  bool InjectKey(pf::InjectKeyEvent*, bool) override { return false; }
  bool InjectMouse(pf::InjectMouseEvent*) override { return false; }
  void SetTargetWindowId(std::int32_t) override {}
  ~FakeInjector() override { g_journal.Add("~InputInjector"); }
};

class FakePower : public pf::PowerListenerComponent {
 public:
  bool Loop() override {
    g_journal.Add("DeviceState.Loop");
    return g_script.power;
  }
  void Finalize() override { g_journal.Add("DeviceState.Finalize"); }
  ~FakePower() override { g_journal.Add("~DeviceState"); }
};

class FakeGpu : public pf::GpuCounterComponent {
 public:
  FakeGpu(const std::u16string& object, const std::u16string& counter) {
    g_journal.Add(fmt::format("PerformanceCounterManager({},{})", object == u"GPU Engine(*)",
                              counter == u"Utilization Percentage"));
  }
  bool Initialize() override {
    g_journal.Add("PerformanceCounterManager.Initialize");
    return g_script.gpu;
  }
  void CloseQuery() override { g_journal.Add("PerformanceCounterManager.CloseQuery"); }
  void SetReady(bool ready) override { ready_ = ready; }
  ~FakeGpu() override { g_journal.Add("~PerformanceCounterManager"); }

 private:
  bool ready_ = false;
};

pf::ComponentFactory TestFactory() {
  pf::ComponentFactory f;
  f.virtualDisplay = [](const std::string& device, const pf::VirtualDisplayParams& p) {
    g_vdDevice = device;
    g_vdParams = p;
    return std::make_unique<FakeVirtualDisplay>();
  };
  f.windowsEventHandler = [](pf::EngineHost&) { return std::make_unique<FakeWindowsEventHandler>(); };
  f.secureDesktopMonitor = [](pf::EngineHost&) {
    return std::make_unique<FakeMonitor>("SecureDesktopMonitor", g_script.secureDesktop);
  };
  f.foregroundElevationMonitor = [](pf::EngineHost&) {
    return std::make_unique<FakeMonitor>("ForegroundElevationMonitor", g_script.elevation);
  };
  f.windowManager = [](pf::EngineHost& e, bool unity) { return std::make_unique<FakeWindowManager>(e, unity); };
  f.driverProxy = [](pf::EngineHost&) { return std::make_shared<FakeDriverProxy>(); };
  f.inputDispatch = [](pf::EngineHost&) { return std::make_unique<FakeInputDispatch>(); };
  f.inputInjector = [](pf::EngineHost&, std::shared_ptr<pf::InputRedirectionComponent> r) {
    return std::make_unique<FakeInjector>(r != nullptr);
  };
  f.deviceState = [](pf::EngineHost&) { return std::make_unique<FakePower>(); };
  f.gpuCounter = [](const std::u16string& o, const std::u16string& c) { return std::make_unique<FakeGpu>(o, c); };
  f.findProductExecutablePath = [] { return std::optional<std::u16string>(); };
  f.logVirtualDisplayPaths = [] { g_journal.Add("VirtualDisplayPaths"); };
  f.desktopState = [] {
    pf::DesktopStateServices s;
    s.setSessionCursorSize = [] { g_journal.Add("SetSessionCursorSize"); };
    s.resetCursorSize = [] { g_journal.Add("ResetCursorSize"); };
    s.restoreTouchpadGestures = [](bool remove) {
      g_journal.Add(fmt::format("RestoreTouchpadGestures({})", remove));
      return true;
    };
    return pf::MakeDesktopState(std::move(s));
  };
  f.processCapturingInstances = [] { g_copyPasses.fetch_add(1); };
  return f;
}

// ---- the client's callbacks -----------------------------------------------

// The progress codes, named short enough for the expected sequences.
constexpr int kStarting = PF_ASYNC_INIT_STARTING;
constexpr int kThreadRunning = PF_ASYNC_INIT_THREAD_RUNNING;
constexpr int kInputReady = PF_ASYNC_INPUT_READY;
constexpr int kVdReady = PF_ASYNC_VIRTUAL_DISPLAY_READY;
constexpr int kVdFailed = PF_ASYNC_VIRTUAL_DISPLAY_FAILED;
constexpr int kWmReady = PF_ASYNC_WINDOW_MANAGER_READY;
constexpr int kWmFailed = PF_ASYNC_WINDOW_MANAGER_FAILED;
constexpr int kComplete = PF_ASYNC_INIT_COMPLETE;

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  std::vector<std::thread::id> threads;
  std::vector<Message> messages;

  void Clear() {
    std::lock_guard lk(mutex);
    codes.clear();
    threads.clear();
    messages.clear();
  }
  std::vector<int> Codes() {
    std::lock_guard lk(mutex);
    return codes;
  }
  bool WaitForCode(int code) {
    std::unique_lock lk(mutex);
    return changed.wait_for(lk, std::chrono::seconds(20),
                            [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
  }
};
Events g_events;

void OnAsyncEvent(int32_t code) {
  std::lock_guard lk(g_events.mutex);
  g_events.codes.push_back(code);
  g_events.threads.push_back(std::this_thread::get_id());
  g_events.changed.notify_all();
}

std::atomic<int> g_messageCount{0};
void OnMessage(Message m) {
  g_messageCount.fetch_add(1);
  std::lock_guard lk(g_events.mutex);
  if (g_events.messages.size() < 16) g_events.messages.push_back(m);
}

PaneforgeParams ClientParams() {
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.asyncEvents = &OnAsyncEvent;
  p.messageCallback = &OnMessage;
  return p;
}

class EngineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal.Clear();
    g_events.Clear();
    g_script = Script{};
    g_copyPasses = 0;
    g_iconCopies = 0;
    g_messageCount = 0;
    w32::ctl::MessageBoxes::clear();
    pf::SetComponentFactory(TestFactory());
  }
  void TearDown() override {
    PFFinalize();
    pf::SetComponentFactory(pf::ProductComponents());
  }
  testsupport::ScopedSimRoot root_;
  testsupport::LogCapture logs_{std::string(), testsupport::LogCapture::kDefaultPattern, spdlog::level::debug};
};

const std::vector<std::string> kSecondPhaseOrder = {
    "VD.Virelithify",
    "WindowsEventHandler.Initialize",
    "SecureDesktopMonitor.Initialize",
    "ForegroundElevationMonitor.Initialize",
    "WindowManager(false)",
    "WindowManager.Initialize(false,false,true)",
    "WindowManager.StartWindowHandleListThread",
    "InputDispatchAdaptor.Initialize(2,3,mouse=false,key=false)",
    "InputInjector(redirection=false)",
    "DeviceState.Loop",
    "SetSessionCursorSize",
    "PerformanceCounterManager(true,true)",
    "PerformanceCounterManager.Initialize",
};

const std::vector<std::string> kTeardownOrder = {
    "DeviceState.Finalize",
    "~DeviceState",
    "PerformanceCounterManager.CloseQuery",
    "~PerformanceCounterManager",
    "~InputDispatchAdaptor",
    "~InputInjector",
    "~WindowManager",
    "~ForegroundElevationMonitor",
    "~SecureDesktopMonitor",
    "~WindowsEventHandler",
    "VirtualDisplayPaths",
    "VD.Unvirelithify(false)",
    "VD.TurnItOff",
    "~VirelithDisplay",
    "UIAutomation.Release",
    "ResetCursorSize",
};

// A UI Automation object as the window operations leave it behind.
class FakeAutomation : public w32::IUnknown {
 public:
  w32::HRESULT QueryInterface(w32::REFIID, void** out) override {
    *out = nullptr;
    return w32::E_NOINTERFACE;
  }
  w32::ULONG AddRef() override { return ++refs_; }
  w32::ULONG Release() override {
    g_journal.Add("UIAutomation.Release");
    return --refs_;
  }
  int refs() const { return refs_; }

 private:
  int refs_ = 1;
};

TEST_F(EngineLifecycle, DeferredSecondPhaseRunsFromPostGlassesInitialization) {
  PaneforgeParams p = ClientParams();
  p.initPower = true;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting));
  EXPECT_THAT(g_journal.Get(), ElementsAre("VD.ActivateVD(-1)"));
  EXPECT_EQ(g_vdDevice, "Virelith Virtual Display");
  {
    auto engine = pf::AcquireEngine();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->IsInitialized());
    EXPECT_TRUE(engine->IsInitializing());
  }

  g_journal.Clear();
  ASSERT_TRUE(RurPostGlassesInitialization());
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kStarting, kVdReady, kWmReady, kInputReady, kComplete));
  EXPECT_THAT(g_journal.Get(), ElementsAreArray(kSecondPhaseOrder));
  EXPECT_TRUE(logs_.containsSubstring("[info] MessageManager callback set"));
  EXPECT_TRUE(logs_.containsSubstring("[info] PostGlassesInitialization returning with success"));
  for (const char* timer : {"DisplayInit", "InitializeSecureDesktopMonitor", "InitializeForegroundElevationMonitor",
                            "WindowManagerInit", "StartWindowHandleListThread", "InputInit", "PowerInit",
                            "PerformanceCounterManagerInit"})
    EXPECT_TRUE(logs_.containsSubstring(fmt::format("[debug] TIMER[{}] => ", timer))) << timer;

  EXPECT_FALSE(RurPostGlassesInitialization());
  EXPECT_TRUE(logs_.containsSubstring("[error] Paneforge::PostGlassesInitialization: already initialized"));

  FakeAutomation automation;
  pf::uia::Set(&automation, false);
  g_journal.Clear();
  PFFinalize();
  EXPECT_FALSE(pf::HasEngine());
  EXPECT_EQ(automation.refs(), 0);
  auto journal = g_journal.Get();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "RestoreTouchpadGestures(true)");
  EXPECT_THAT(std::vector<std::string>(journal.begin() + 1, journal.end()), ElementsAreArray(kTeardownOrder));
  EXPECT_TRUE(logs_.containsInOrder({"[] [debug] PFFinalize started", "[] [debug] PFFinalize running",
                                     "[] [info] MessageManager callback cleared",
                                     "[] [info] Paneforge::~Paneforge entered",
                                     "[] [info] Terminate resetting virelith display member",
                                     "[] [info] Resetting cursor size", "[] [debug] PFFinalize ended"}))
      << logs_.dump();
}

// The second phase asked for while PFInitialize is still in its first phase (from its progress
// callback here, from another thread alike) is refused: the display is not up yet and the params
// are still being read. Once PFInitialize has returned it runs.
std::atomic<bool> g_askedEarly{false};
std::atomic<int> g_earlyAnswer{-1};
void AskForTheSecondPhaseAtTheStart(int32_t code) {
  OnAsyncEvent(code);
  if (code == kStarting && !g_askedEarly.exchange(true)) g_earlyAnswer = RurPostGlassesInitialization() ? 1 : 0;
}

TEST_F(EngineLifecycle, SecondPhaseBeforeTheFirstPhaseEndsIsRefused) {
  g_askedEarly = false;
  g_earlyAnswer = -1;
  PaneforgeParams p = ClientParams();
  p.initPower = true;
  p.asyncEvents = &AskForTheSecondPhaseAtTheStart;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_EQ(g_earlyAnswer.load(), 0);
  EXPECT_TRUE(logs_.containsSubstring("[error] Paneforge::PostGlassesInitialization must be called first"));
  EXPECT_THAT(g_journal.Get(), ElementsAre("VD.ActivateVD(-1)"));
  g_journal.Clear();
  ASSERT_TRUE(RurPostGlassesInitialization());
  EXPECT_THAT(g_journal.Get(), ElementsAreArray(kSecondPhaseOrder));
}

// The client's render thread keeps sending render events while the engine starts with a session
// name (which moves the log into the session folder) and stops again.
// The cursor re-centring retries of the real desktop monitors are owned work: PFFinalize and the
// unload after it leave none of them behind, however long their waits still had to run.
TEST_F(EngineLifecycle, FinalizeAndUnloadLeaveNoCursorRetryBehind) {
  w32::ctl::Clock::manual();
  auto factory = TestFactory();
  factory.secureDesktopMonitor = [](pf::EngineHost& e) {
    return std::unique_ptr<pf::DesktopMonitorComponent>(std::make_unique<pf::SecureDesktopMonitor>(e));
  };
  factory.foregroundElevationMonitor = [](pf::EngineHost& e) {
    return std::unique_ptr<pf::DesktopMonitorComponent>(std::make_unique<pf::ForegroundElevationMonitor>(e));
  };
  pf::SetComponentFactory(factory);
  const w32::DWORD high =
      w32::ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  w32::HWND admin = w32::ctl::SeededWindows::seed(
      high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  PaneforgeParams p = ClientParams();
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  // The stand-in's process reaper starts with the first process opened: before the snapshot.
  w32::CloseHandle(w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE, high));
  const auto before = testsupport::ThreadsOfThisProcess();
  auto timedWaiters = [] {
    std::size_t n = 0;
    for (const auto& w : w32::ctl::Clock::waiters()) n += w.deadline != w32::steady_clock::time_point::max() ? 1 : 0;
    return n;
  };

  w32::ctl::input::SwitchDesktop(true);
  w32::ctl::Windows::stealForeground(admin);
  // Both retries wait on the platform clock for their first re-centring.
  ASSERT_TRUE(testsupport::Eventually([&] { return timedWaiters() == 2; })) << logs_.dump();
  PFFinalize();
  UnityPluginUnload();

  std::vector<w32::DWORD> left;
  for (w32::DWORD t : testsupport::ThreadsOfThisProcess())
    if (!before.count(t)) left.push_back(t);
  EXPECT_TRUE(left.empty()) << left.size() << " threads started during the session are still there";
  EXPECT_EQ(timedWaiters(), 0u);
  EXPECT_EQ(pf::detached::Running(), 0u);
  w32::ctl::input::SwitchDesktop(false);
  w32::ctl::Clock::real();
  w32::ctl::PseudoProcesses::end(high);
}

TEST_F(EngineLifecycle, RenderEventsDuringTheSessionLogMove) {
  const auto previous = spdlog::default_logger();
  pf::InitializeLogger("rur.log", "RUR", true);
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread render([&] {
    const PFRenderEventFunc event = RurGetRenderEventFunc();
    while (!stop.load()) {
      event(1);
      events.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  PaneforgeParams p = ClientParams();
  int started = 0;
  for (int i = 0; i < 30; ++i) {
    if (PFInitialize("render", &p) && RurPostGlassesInitialization()) ++started;
    PFFinalize();
  }
  stop = true;
  render.join();
  EXPECT_EQ(started, 30);
  EXPECT_GT(events.load(), 0);
  const std::string log =
      pf::ReadTextFile(pf::JoinPath(pf::GetDataFolder(), u"sessions\\render\\rur.log"));
  EXPECT_NE(log.find("[RUR] [info] Setting session name to render"), std::string::npos);
  pf::ShutdownLogger();
  spdlog::drop("RUR");
  spdlog::set_default_logger(previous);
}

TEST_F(EngineLifecycle, AsyncSecondPhaseRunsOnTheInitThread) {
  PaneforgeParams p = ClientParams();
  p.asyncInit = true;
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  ASSERT_TRUE(g_events.WaitForCode(kComplete));
  PFFinalize();
  std::lock_guard lk(g_events.mutex);
  EXPECT_THAT(g_events.codes, ElementsAre(kStarting, kStarting, kThreadRunning, kVdReady, kWmReady, kInputReady, kComplete));
  const auto mainThread = std::this_thread::get_id();
  EXPECT_EQ(g_events.threads[0], mainThread);
  EXPECT_EQ(g_events.threads[1], mainThread);
  for (std::size_t i = 2; i < g_events.threads.size(); ++i) {
    EXPECT_NE(g_events.threads[i], mainThread) << i;
    EXPECT_EQ(g_events.threads[i], g_events.threads[2]) << i;
  }
  EXPECT_TRUE(logs_.containsSubstring("[warning] Running second phase initialization from within Paneforge"));
  EXPECT_TRUE(logs_.containsSubstring("[info] SecondInitPhase starting async thread"));
}

TEST_F(EngineLifecycle, InlineSecondPhaseCompletesInsidePFInitialize) {
  PaneforgeParams p = ClientParams();
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  // The first phase lets the client's process take the foreground and turns on per-monitor DPI awareness.
  EXPECT_EQ(w32::ctl::Windows::processDpiAwareness(), w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  bool allowed = false;
  for (const auto& c : w32::ctl::Windows::calls())
    allowed |= c.call == "AllowSetForegroundWindow" && c.target == w32::GetCurrentProcessId();
  EXPECT_TRUE(allowed);
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kStarting, kVdReady, kWmReady, kInputReady, kComplete));
  auto engine = pf::AcquireEngine();
  EXPECT_TRUE(engine->IsInitialized());
  EXPECT_FALSE(engine->IsInitializing());
  EXPECT_TRUE(logs_.containsSubstring("[warning] SecondInitPhase calling InternalInit non-async"));
}

void ExpectTheBadVirtualDisplayBox() {
  auto boxes = w32::ctl::MessageBoxes::journal();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].caption, u"Virelith's virtual display didn't start");
  EXPECT_EQ(boxes[0].text,
            u"Virelith couldn't start its virtual display.\r\n\r\n1. Restart your computer and open Virelith again.\r\n"
            u"2. If it still doesn't work, reinstall Virelith - your files and settings are safe.");
  EXPECT_EQ(boxes[0].flags, w32::MB_ICONERROR | w32::MB_TOPMOST);
  EXPECT_EQ(boxes[0].flags, 0x40010u);
}

TEST_F(EngineLifecycle, FailedActivationShowsTheBoxTearsDownAndKeepsTheEngine) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    g_script.activate = false;
    g_script.activateThrows = throws;
    g_journal.Clear();
    g_events.Clear();
    PaneforgeParams p = ClientParams();
    EXPECT_FALSE(PFInitialize("", &p));
    EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kVdFailed));
    ExpectTheBadVirtualDisplayBox();
    w32::ctl::MessageBoxes::clear();
    EXPECT_TRUE(logs_.containsSubstring(
        "[error] [Paneforge::OnBadVdPopMessageAndTerminate] Virelith couldn't start its virtual display"));
    EXPECT_TRUE(logs_.containsSubstring("[error] ActivateDisplay failed"));
    EXPECT_TRUE(logs_.containsSubstring(throws ? "[error] [Paneforge::ActivateDisplay] threw an exception: no driver"
                                               : "[error] [ActivateDisplay] Making the VD active failed"));
    // The engine stays, not initialised; a new PFInitialize is refused until PFFinalize.
    ASSERT_TRUE(pf::HasEngine());
    EXPECT_FALSE(pf::AcquireEngine()->IsInitializing());
    EXPECT_FALSE(PFInitialize("", &p));
    EXPECT_FALSE(RurPostGlassesInitialization());
    EXPECT_TRUE(logs_.containsSubstring("[error] Paneforge::PostGlassesInitialization must be called first"));
    auto journal = g_journal.Get();
    EXPECT_THAT(journal, ElementsAre("VD.ActivateVD(-1)", "VirtualDisplayPaths", "VD.Unvirelithify(false)",
                                     "VD.TurnItOff", "~VirelithDisplay", "ResetCursorSize"));
    PFFinalize();
    EXPECT_FALSE(pf::HasEngine());
  }
}

// With no driver running, the product's virtual display cannot come up: the engine shows the box,
// reports 5 and stays. The retries and back-off run on the manual clock.
TEST_F(EngineLifecycle, ProductBuildWithoutDriverTakesTheFailurePath) {
  pf::SetComponentFactory(pf::ProductComponents());
  PaneforgeParams p = ClientParams();
  bool result = true;
  testsupport::RunOnManualClock([&] { result = PFInitialize("", &p); });
  EXPECT_FALSE(result);
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kVdFailed));
  EXPECT_TRUE(logs_.containsSubstring("[error] [VirelithDisplay::SendCtlToDriver] Failed to open virelith device: "));
  EXPECT_TRUE(logs_.containsSubstring("[error] [VirelithDisplay::ActivateVD] Failed to activate display"));
  ExpectTheBadVirtualDisplayBox();
  EXPECT_TRUE(pf::HasEngine());
}

// The box is modal: the teardown waits until the user closes it.
TEST_F(EngineLifecycle, TeardownWaitsForTheBoxToClose) {
  g_script.activate = false;
  w32::ctl::MessageBoxes::holdOpen(true);
  PaneforgeParams p = ClientParams();
  std::atomic<int> result{-1};
  std::thread client([&] { result = PFInitialize("", &p) ? 1 : 0; });
  ASSERT_TRUE(w32::ctl::MessageBoxes::waitForOpen(1, std::chrono::seconds(20)));
  EXPECT_EQ(result.load(), -1);
  EXPECT_THAT(g_journal.Get(), ElementsAre("VD.ActivateVD(-1)"));
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting));
  auto open = w32::ctl::MessageBoxes::openBoxes();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(w32::ctl::MessageBoxes::answer(open[0].id, w32::IDOK));
  client.join();
  w32::ctl::MessageBoxes::holdOpen(false);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(g_journal.Get().back(), "ResetCursorSize");
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kVdFailed));
}

struct DisplayCase {
  std::int32_t refreshRate;
  bool wide;
  bool arrangement;
  std::int32_t gpu;
  std::int32_t frequency, width, height;
};

TEST_F(EngineLifecycle, VirtualDisplayParamsFollowTheBlock) {
  const DisplayCase cases[] = {
      {-1, false, false, -1, 60, 2880, 1800},
      {0, false, true, 4242, 60, 2880, 1800},
      {90, true, false, -1, 90, 8640, 3600},
      {1, false, false, 7, 1, 2880, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refreshRate);
    g_journal.Clear();
    PaneforgeParams p = ClientParams();
    p.refreshRate = c.refreshRate;
    p.wideVirtualDisplay = c.wide;
    p.arrangementFlag = c.arrangement;
    p.gpuDeviceId = c.gpu;
    ASSERT_TRUE(PFInitialize("", &p));
    EXPECT_EQ(g_vdParams.frequency, c.frequency);
    EXPECT_EQ(g_vdParams.width, c.width);
    EXPECT_EQ(g_vdParams.height, c.height);
    EXPECT_EQ(g_vdParams.arrangementFlag, c.arrangement);
    EXPECT_EQ(g_journal.Get().at(0), fmt::format("VD.ActivateVD({})", c.gpu));
    PFFinalize();
  }
}

struct PhaseFailure {
  const char* name;
  std::function<void(Script&, PaneforgeParams&)> arrange;
  std::vector<int> codes;        // after the first phase's kStarting
  const char* lastStep;          // the journal entry that failed
  const char* log;               // a line the failure logs
};

TEST_F(EngineLifecycle, AFailingPhaseTearsEverythingDown) {
  const std::vector<PhaseFailure> cases = {
      {"virelithify", [](Script& s, PaneforgeParams&) { s.virelithify = false; }, {kStarting, kVdFailed}, "VD.Virelithify", nullptr},
      {"windowsEventHandler", [](Script& s, PaneforgeParams&) { s.windowsEventHandler = false; }, {kStarting, kVdReady},
       "WindowsEventHandler.Initialize", "[error] PFInitialize returning from failure"},
      {"secureDesktop", [](Script& s, PaneforgeParams&) { s.secureDesktop = false; }, {kStarting, kVdReady},
       "SecureDesktopMonitor.Initialize", "[warning] PFInitialize SecureDesktopMonitor failed"},
      {"elevation", [](Script& s, PaneforgeParams&) { s.elevation = false; }, {kStarting, kVdReady},
       "ForegroundElevationMonitor.Initialize", "[warning] PFInitialize ForegroundElevationMonitor failed"},
      {"windowManager", [](Script& s, PaneforgeParams&) { s.windowManagerThrows = true; }, {kStarting, kVdReady, kWmFailed},
       "WindowManager.Initialize(false,false,true)", "[error] PFInitialize WindowManager failed"},
      {"inputDispatch", [](Script& s, PaneforgeParams&) { s.inputDispatch = false; }, {kStarting, kVdReady, kWmReady},
       "InputDispatchAdaptor.Initialize(2,3,mouse=false,key=false)", "[error] PFInitialize Input failed"},
      {"driverWithoutMonitors",
       [](Script&, PaneforgeParams& p) {
         p.useInputDriver = true;
         p.initDesktopMonitors = false;
       },
       {kStarting, kVdReady, kWmReady}, "WindowManager.StartWindowHandleListThread",
       "[error] [Paneforge::InitializeInput] The input driver requires the secure desktop monitor"},
      {"driverProxy",
       [](Script& s, PaneforgeParams& p) {
         p.useInputDriver = true;
         s.driverProxy = false;
       },
       {kStarting, kVdReady, kWmReady}, "DriverProxy.Initialize(2,3)", "[error] PFInitialize Input failed"},
      {"power",
       [](Script& s, PaneforgeParams& p) {
         p.initPower = true;
         s.power = false;
       },
       {kStarting, kVdReady, kWmReady, kInputReady}, "DeviceState.Loop", "[warning] PFInitialize Power failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script{};
    g_journal.Clear();
    g_events.Clear();
    logs_.clear();
    PaneforgeParams p = ClientParams();
    c.arrange(g_script, p);
    ASSERT_TRUE(PFInitialize("", &p));
    EXPECT_FALSE(RurPostGlassesInitialization());
    EXPECT_TRUE(logs_.containsSubstring("[info] PostGlassesInitialization returning with failure"));
    auto codes = g_events.Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(std::vector<int>(codes.begin() + 1, codes.end()), c.codes);
    if (c.log) {
      EXPECT_TRUE(logs_.containsSubstring(c.log)) << logs_.dump();
    }
    // The teardown runs right after the failing step and ends with the cursor reset.
    auto tail = g_journal.From(c.lastStep);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail.back(), "ResetCursorSize");
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "~VirelithDisplay"), 1);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "PerformanceCounterManager.Initialize"), 0);
    auto engine = pf::AcquireEngine();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->IsInitialized());
    EXPECT_FALSE(engine->IsInitializing());
    EXPECT_TRUE(engine->ToJson().contains("status"));
    EXPECT_FALSE(engine->ToJson().contains("virtualDisplay"));
    engine.Release();
    PFFinalize();
  }
}

TEST_F(EngineLifecycle, AFailingGpuCounterOnlyWarns) {
  g_script.gpu = false;
  PaneforgeParams p = ClientParams();
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kStarting, kVdReady, kWmReady, kInputReady, kComplete));
  EXPECT_EQ(logs_.countSubstring("[warning] PFInitialize PerformanceCounterManager failed"), 2u);
  auto engine = pf::AcquireEngine();
  EXPECT_TRUE(engine->IsInitialized());
  auto doc = engine->ToJson();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("captureMetrics", "displays", "initialized", "initializing", "status",
                                "virtualDisplay", "windowManager"));
}

TEST_F(EngineLifecycle, InputDriverTakesTheKeyboardAwayFromTheHooks) {
  PaneforgeParams p = ClientParams();
  p.useInputDriver = true;
  p.keyCallback = reinterpret_cast<PFInputCallback>(&OnMessage);
  p.mouseCallback = reinterpret_cast<PFInputCallback>(&OnMessage);
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  auto journal = g_journal.Get();
  EXPECT_THAT(journal, ::testing::IsSupersetOf({"DriverProxy.Initialize(2,3)",
                                                "InputDispatchAdaptor.Initialize(2,3,mouse=true,key=false)",
                                                "InputInjector(redirection=true)"}));
  EXPECT_TRUE(logs_.containsSubstring("[info] Instantiate InputDispatchAdaptor without  keyboard hooks"));
  g_journal.Clear();
  PFFinalize();
  // The proxy goes with its last share, right after the injector.
  auto tail = g_journal.From("~InputInjector");
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[1], "~DriverProxy");
}

TEST_F(EngineLifecycle, SwitchesAndNullSessionName) {
  PaneforgeParams p = ClientParams();
  p.isMock = true;
  p.copyFrameOnce = true;
  p.copyDirtyRects = true;
  ASSERT_TRUE(PFInitialize(nullptr, &p));
  EXPECT_TRUE(pf::g_isMock.load());
  EXPECT_TRUE(pf::g_copyFrameOnce.load());
  EXPECT_FALSE(pf::g_countFramesOnly.load());
  EXPECT_TRUE(pf::g_copyDirtyRects.load());
  EXPECT_EQ(pf::AcquireEngine()->SessionName(), "");
  EXPECT_FALSE(logs_.containsSubstring("Setting session name to"));
  EXPECT_TRUE(logs_.containsSubstring("[debug] Setting isMock to true"));
  EXPECT_TRUE(logs_.containsSubstring("[info] Initialization starting Paneforge: asyncEvents=0x"));
  PFFinalize();
  EXPECT_FALSE(PFInitialize("", nullptr));
  EXPECT_TRUE(logs_.containsSubstring("[error] Null pointer in PFInit"));
  EXPECT_FALSE(pf::HasEngine());
  p.isMock = false;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_FALSE(pf::g_isMock.load());
}

TEST_F(EngineLifecycle, ExportsWithoutEngineAnswerNeutrally) {
  logs_.clear();
  EXPECT_FALSE(RurPostGlassesInitialization());
  EXPECT_FALSE(RurInitializeWindowManager());
  RurWindowManagerInitialize();
  PFFinalize();
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"[] [debug] PFFinalize started"});
}

TEST_F(EngineLifecycle, WindowManagerExportsForAClientThatTurnedThemOff) {
  PaneforgeParams p = ClientParams();
  p.initWindowManager = false;
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kStarting, kVdReady, kInputReady, kComplete));
  g_events.Clear();
  g_journal.Clear();
  RurWindowManagerInitialize();  // no window manager yet: nothing happens
  EXPECT_TRUE(g_journal.Get().empty());
  EXPECT_TRUE(RurInitializeWindowManager());
  // Defaults: no progress events, own-process windows skipped, list thread started.
  EXPECT_TRUE(g_events.Codes().empty());
  EXPECT_THAT(g_journal.Get(), ElementsAre("WindowManager(false)", "WindowManager.Initialize(false,false,true)",
                                           "WindowManager.StartWindowHandleListThread"));
  RurWindowManagerInitialize();
  EXPECT_EQ(g_journal.Get().back(), "WindowManager.StartWindowHandleListThread");
  EXPECT_TRUE(logs_.containsSubstring("[debug] RurWindowManagerStart isMock = false"));
}

// Two RurPostGlassesInitialization calls with an asynchronous second phase:
// the second is refused and nothing is torn down.
TEST_F(EngineLifecycle, SecondPostGlassesWhileInitialisingIsRefused) {
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool entered = false, open = false;
  g_script.wmInitializeHook = [&] {
    std::unique_lock lk(gateMutex);
    entered = true;
    gateCv.notify_all();
    gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
  };
  PaneforgeParams p = ClientParams();
  p.asyncInit = true;
  ASSERT_TRUE(PFInitialize("", &p));
  ASSERT_TRUE(RurPostGlassesInitialization());
  {
    std::unique_lock lk(gateMutex);
    ASSERT_TRUE(gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  EXPECT_FALSE(RurPostGlassesInitialization());
  EXPECT_TRUE(logs_.containsSubstring("[error] Paneforge::PostGlassesInitialization: already initializing"));
  {
    std::lock_guard lk(gateMutex);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(g_events.WaitForCode(kComplete));
  auto codes = g_events.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kThreadRunning), 1);
  auto journal = g_journal.Get();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "~VirelithDisplay"), 0);
}

// PFFinalize while the asynchronous second phase is paused inside the window
// manager: the finaliser waits for the init thread, clears a callback that
// exists, and no message reaches the client after PFFinalize returns.
TEST_F(EngineLifecycle, FinalizeDuringAsyncSecondPhaseWaitsForIt) {
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool entered = false, open = false;
  g_script.wmSends = true;
  g_script.wmInitializeHook = [&] {
    std::unique_lock lk(gateMutex);
    entered = true;
    gateCv.notify_all();
    gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
  };
  PaneforgeParams p = ClientParams();
  p.asyncInit = true;
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  {
    std::unique_lock lk(gateMutex);
    ASSERT_TRUE(gateCv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> finalized{false};
  int countAtReturn = -1;
  std::thread finalizer([&] {
    PFFinalize();
    countAtReturn = g_messageCount.load();
    finalized = true;
  });
  EXPECT_TRUE(logs_.waitFor("[] [debug] PFFinalize running"));
  EXPECT_FALSE(finalized.load());
  {
    std::lock_guard lk(gateMutex);
    open = true;
  }
  gateCv.notify_all();
  finalizer.join();
  EXPECT_FALSE(pf::HasEngine());
  EXPECT_EQ(g_messageCount.load(), countAtReturn);
  EXPECT_TRUE(logs_.containsSubstring("[info] MessageManager callback cleared"));
  EXPECT_FALSE(logs_.containsSubstring("MessageManager is uninitialized"));
  EXPECT_THAT(g_events.Codes(), ElementsAre(kStarting, kStarting, kThreadRunning, kVdReady, kWmReady, kInputReady, kComplete));
}

// ---- guarded calls ---------------------------------------------------------

TEST_F(EngineLifecycle, GuardedExportsWithoutEngineLogTheirOwnName) {
  const std::vector<std::pair<const char*, std::function<void()>>> exports = {
      {"RurProcessCaptureSessions", [] { RurProcessCaptureSessions(); }},
      {"OnRenderEvent", [] { RurGetRenderEventFunc()(1); }},
  };
  for (const auto& [name, call] : exports) {
    logs_.clear();
    call();
    EXPECT_EQ(logs_.lines(),
              std::vector<std::string>{fmt::format("[] [warning] [{}] paneforgeInstance is not initialized", name)});
  }
  EXPECT_EQ(g_copyPasses.load(), 0);
}

TEST_F(EngineLifecycle, GuardedCallTestsTheEngineAndCatchesEverything) {
  struct Case {
    const char* what;
    bool engine;
    bool initialized;
    pf::EngineTest test;
    std::function<int(pf::Paneforge&)> body;
    int result;
    std::string log;  // empty: no line at all
  };
  auto ok = [](pf::Paneforge&) { return 7; };
  const std::vector<Case> cases = {
      {"no engine, I", false, false, pf::EngineTest::Initialized, ok, -1,
       "[] [warning] [Body] paneforgeInstance is not initialized"},
      {"no engine, P", false, false, pf::EngineTest::Present, ok, -1,
       "[] [warning] [Body] paneforgeInstance is not initialized"},
      {"initialising, I", true, false, pf::EngineTest::Initialized, ok, -1,
       "[] [warning] [Body] paneforgeInstance is not initialized"},
      {"initialising, P", true, false, pf::EngineTest::Present, ok, 7, ""},
      {"ready, I", true, true, pf::EngineTest::Initialized, ok, 7, ""},
      {"missing component", true, false, pf::EngineTest::Present,
       [](pf::Paneforge& e) {
         e.RequireWindowManager();
         return 7;
       },
       -1, "[] [error] [Body] caught an exception: WindowManager is uninitialized"},
      {"standard exception", true, true, pf::EngineTest::Initialized,
       [](pf::Paneforge&) -> int { throw std::runtime_error("boom"); }, -1,
       "[] [error] [Body] caught an exception: boom"},
      {"other throwable", true, true, pf::EngineTest::Initialized, [](pf::Paneforge&) -> int { throw 42; }, -1,
       "[] [error] [Body] caught a throwable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PFFinalize();
    if (c.engine) {
      PaneforgeParams p = ClientParams();
      p.deferSecondPhase = !c.initialized;
      p.initWindowManager = false;
      ASSERT_TRUE(PFInitialize("", &p));
    }
    logs_.clear();
    EXPECT_EQ(pf::GuardedCall("Body", c.test, -1, c.body), c.result);
    if (c.log.empty()) {
      EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
    } else {
      EXPECT_EQ(logs_.lines(), std::vector<std::string>{c.log});
    }
  }
}

// The form without the engine check runs the body with no engine at all and
// names the export in the log the way that export always has.
TEST_F(EngineLifecycle, GuardedCallWithoutTheEngineCheckCatchesEverything) {
  struct Case {
    const char* what;
    pf::LogName style;
    std::function<int()> body;
    int result;
    std::string log;  // empty: no line at all
  };
  const std::vector<Case> cases = {
      {"no engine needed", pf::LogName::Bracketed, [] { return 7; }, 7, ""},
      {"standard exception", pf::LogName::Bracketed, []() -> int { throw std::runtime_error("boom"); }, -1,
       "[] [error] [Body] caught an exception: boom"},
      {"other throwable", pf::LogName::Bracketed, []() -> int { throw 42; }, -1, "[] [error] [Body] caught a throwable"},
      {"plain name, exception", pf::LogName::Plain, []() -> int { throw std::runtime_error("boom"); }, -1,
       "[] [error] Body caught an exception: boom"},
      {"plain name, throwable", pf::LogName::Plain, []() -> int { throw 42; }, -1, "[] [error] Body caught a throwable"},
  };
  PFFinalize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    EXPECT_EQ(pf::GuardedCall("Body", -1, c.body, c.style), c.result);
    if (c.log.empty()) {
      EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
    } else {
      EXPECT_EQ(logs_.lines(), std::vector<std::string>{c.log});
    }
  }
}

TEST_F(EngineLifecycle, RenderEventNeedsTheWindowManagerButNotAReadyEngine) {
  PaneforgeParams p = ClientParams();
  ASSERT_TRUE(PFInitialize("", &p));  // waiting for the second phase: no window manager yet
  logs_.clear();
  RurGetRenderEventFunc()(0);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{
                               "[] [error] [OnRenderEvent] caught an exception: WindowManager is uninitialized"});
  RurProcessCaptureSessions();
  EXPECT_EQ(g_copyPasses.load(), 1);
  ASSERT_TRUE(RurPostGlassesInitialization());
  RurGetRenderEventFunc()(0);
  EXPECT_EQ(g_iconCopies.load(), 1);
  EXPECT_EQ(g_copyPasses.load(), 2);
}

// Eight client threads keep calling exports while PFFinalize runs: none of
// them may touch a destroyed engine (ASan/TSan), and afterwards they get the
// neutral answer with the warning.
TEST_F(EngineLifecycle, ExportsRacingPFFinalizeNeverSeeADestroyedEngine) {
  PaneforgeParams p = ClientParams();
  p.deferSecondPhase = false;
  ASSERT_TRUE(PFInitialize("", &p));
  std::atomic<int> warmedUp{0};
  std::atomic<bool> finalized{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      int afterFinalize = 0;
      for (int i = 0; afterFinalize < 50; ++i) {
        switch ((i + t) % 4) {
          case 0: RurGetRenderEventFunc()(0); break;
          case 1: RurProcessCaptureSessions(); break;
          case 2: RurWindowManagerInitialize(); break;
          case 3: RurPostGlassesInitialization(); break;
        }
        if (i == 100) warmedUp.fetch_add(1);
        if (finalized.load()) ++afterFinalize;
      }
    });
  while (warmedUp.load() < 8) std::this_thread::yield();
  PFFinalize();
  finalized = true;
  for (auto& c : clients) c.join();
  EXPECT_FALSE(pf::HasEngine());
  EXPECT_TRUE(logs_.containsSubstring("[warning] [RurProcessCaptureSessions] paneforgeInstance is not initialized"));
  EXPECT_TRUE(logs_.containsSubstring("[warning] [OnRenderEvent] paneforgeInstance is not initialized"));
  EXPECT_GT(g_copyPasses.load(), 0);
}

// ---- UI Automation and COM ------------------------------------------------

// COM is uninitialised only on the thread whose CoInitialize succeeded for the
// object; a release elsewhere still releases the object.
TEST_F(EngineLifecycle, UiAutomationReleaseMatchesCoInitializeOnItsOwnThread) {
  w32::ctl::Com::clearFaults();
  w32::ctl::Unity::ClientThread owner("uia owner");
  for (bool releaseOnOwner : {false, true}) {
    SCOPED_TRACE(releaseOnOwner);
    FakeAutomation automation;
    owner.run([&] {
      ASSERT_EQ(w32::CoInitializeEx(nullptr, w32::COINIT_MULTITHREADED), w32::S_OK);
      pf::uia::Set(&automation, true);
    });
    if (releaseOnOwner)
      owner.run([] { pf::uia::Release(); });
    else
      pf::uia::Release();
    EXPECT_EQ(automation.refs(), 0);
    EXPECT_FALSE(pf::uia::Get());
    EXPECT_EQ(w32::ctl::Com::initCount(owner.id()), releaseOnOwner ? 0 : 1);
    if (!releaseOnOwner) owner.run([] { w32::CoUninitialize(); });
    EXPECT_EQ(w32::ctl::Com::initCount(owner.id()), 0);
    EXPECT_EQ(w32::ctl::Com::initCount(w32::GetCurrentThreadId()), 0);
  }
  EXPECT_TRUE(w32::ctl::Com::faults().empty());
}

// ---- thin wrappers -------------------------------------------------------

// A desktop state the wrappers work on: brightness and the window-restore
// setting with their state files.
struct DesktopState {
  std::optional<std::int32_t> brightness = 70;
  std::uint32_t level = 70;
  std::optional<std::uint32_t> brightnessFile;
  bool brightnessRestoreFails = false;
  std::optional<bool> restoreSetting = true;
  bool setting = true;
  std::optional<bool> settingFile;
  bool settingFileRestored = false;
  bool throws = false;
  bool writesFail = false;  // a full disk
};

pf::DesktopStateServices Services(DesktopState& d) {
  pf::DesktopStateServices s;
  s.getAndSetBrightness = [&d](const std::function<bool(std::int32_t)>& keep) -> std::optional<std::int32_t> {
    if (d.throws) throw std::runtime_error("no WMI");
    auto before = d.brightness;
    if (!before || !keep(*before)) return std::nullopt;
    d.level = 1;
    return before;
  };
  s.setBrightness = [&d](std::uint32_t l) {
    d.level = l;
    return true;
  };
  s.writeBrightnessState = [&d](std::uint32_t l) {
    if (d.writesFail) return false;
    d.brightnessFile = l;
    return true;
  };
  s.brightnessStateFileExists = [&d] { return d.brightnessFile.has_value(); };
  s.storedBrightness = [&d] { return d.brightnessFile; };
  s.restoreBrightnessFromFile = [&d] {
    if (d.brightnessRestoreFails) return false;
    d.level = *d.brightnessFile;
    return true;
  };
  s.removeBrightnessStateFile = [&d] { d.brightnessFile.reset(); };
  s.getCurrentRestoreWindowsSetting = [&d] { return d.restoreSetting; };
  s.setRestoreWindowsSetting = [&d](bool on) {
    d.setting = on;
    return true;
  };
  s.writeRestoreWindowsSettingState = [&d](bool on) {
    if (d.writesFail) return false;
    d.settingFile = on;
    d.settingFileRestored = false;
    return true;
  };
  s.restoreWindowsSettingStateFileExists = [&d] { return d.settingFile.has_value(); };
  s.storedRestoreWindowsSetting = [&d] { return d.settingFile; };
  s.restoreWindowsSettingStateRestored = [&d] { return d.settingFileRestored; };
  s.markRestoreWindowsSettingStateRestored = [&d] { return d.settingFileRestored = d.settingFile.has_value(); };
  s.restoreRestoreWindowsSettingFromFile = [&d] {
    d.setting = *d.settingFile;
    return true;
  };
  s.removeRestoreWindowsSettingStateFile = [&d] { d.settingFile.reset(); };
  return s;
}

TEST_F(EngineLifecycle, BrightnessWrappersSaveDimAndRestore) {
  DesktopState d;
  pf::ComponentFactory f = TestFactory();
  f.desktopState = [&d] { return pf::MakeDesktopState(Services(d)); };
  pf::Paneforge engine("", f);

  EXPECT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(d.level, 1u);
  EXPECT_EQ(d.brightnessFile, 70u);
  d.brightness = 1;  // dimmed: a second save keeps the level stored and only dims
  d.level = 40;
  EXPECT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(d.brightnessFile, 70u);
  EXPECT_EQ(d.level, 1u);
  d.brightness = 70;
  d.level = 40;
  EXPECT_TRUE(engine.GetDesktopState().DimDisplayBrightness());
  EXPECT_EQ(d.level, 1u);
  EXPECT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(false));
  EXPECT_EQ(d.level, 70u);
  EXPECT_TRUE(d.brightnessFile.has_value());
  EXPECT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_FALSE(d.brightnessFile.has_value());
  EXPECT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));  // no state file: nothing to do
  EXPECT_EQ(logs_.countSubstring("[info] [BrightnessManager] Restoring brightness"), 3u);

  d.brightnessFile = 55;
  d.brightnessRestoreFails = true;
  EXPECT_FALSE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_TRUE(d.brightnessFile.has_value());
  EXPECT_TRUE(logs_.containsSubstring("[error] [BrightnessManager] Failed to restore brightness from JSON"));

  // The state file cannot be written: the panel is not dimmed.
  d.brightnessFile.reset();
  d.level = 70;
  d.writesFail = true;
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(d.level, 70u);
  EXPECT_FALSE(logs_.containsSubstring("Failed to get and set brightness"));
  d.writesFail = false;

  d.brightness.reset();
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_TRUE(logs_.containsSubstring("[error] [BrightnessManager] Failed to get and set brightness"));
  d.throws = true;
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_TRUE(logs_.containsSubstring("[warning] DumpAndSetBrightness failed"));
}

TEST_F(EngineLifecycle, RestoreSettingWrappersSaveDisableAndRestore) {
  DesktopState d;
  pf::ComponentFactory f = TestFactory();
  f.desktopState = [&d] { return pf::MakeDesktopState(Services(d)); };
  pf::Paneforge engine("", f);
  EXPECT_TRUE(engine.GetDesktopState().SaveRestoreWindowsSettingAndDisable());
  EXPECT_FALSE(d.setting);
  EXPECT_EQ(d.settingFile, true);
  d.restoreSetting = false;  // a second save keeps the user's setting stored
  EXPECT_TRUE(engine.GetDesktopState().SaveRestoreWindowsSettingAndDisable());
  EXPECT_EQ(d.settingFile, true);
  d.restoreSetting = true;
  EXPECT_TRUE(engine.GetDesktopState().RestoreRestoreWindowsSetting(true));
  EXPECT_TRUE(d.setting);
  EXPECT_FALSE(d.settingFile.has_value());
  EXPECT_TRUE(logs_.containsSubstring("[info] Restoring restore windows setting"));
  // The state file cannot be written: the setting stays on.
  d.writesFail = true;
  EXPECT_FALSE(engine.GetDesktopState().SaveRestoreWindowsSettingAndDisable());
  EXPECT_TRUE(d.setting);
  EXPECT_FALSE(d.settingFile.has_value());
  d.writesFail = false;
  d.restoreSetting.reset();
  EXPECT_FALSE(engine.GetDesktopState().SaveRestoreWindowsSettingAndDisable());
  EXPECT_TRUE(logs_.containsSubstring("[error] Failed to get and set restore windows setting"));
}

// A build without the desktop-state operations: each wrapper fails with its own warning.
TEST_F(EngineLifecycle, WrappersWithoutTheirOperationsFailWithTheirOwnWarning) {
  pf::Paneforge engine("", pf::ComponentFactory{});
  const std::vector<std::pair<std::function<bool()>, const char*>> cases = {
      {[&] { return engine.GetDesktopState().SaveBrightnessStateAndDim(); }, "DumpAndSetBrightness failed"},
      {[&] { return engine.GetDesktopState().DimDisplayBrightness(); }, "DimDisplayBrightness failed"},
      {[&] { return engine.GetDesktopState().RestoreDisplayBrightness(true); }, "RestoreDisplayBrightness failed"},
      {[&] { return engine.GetDesktopState().SaveRestoreWindowsSettingAndDisable(); }, "SaveRestoreWindowsSettingAndDisable failed"},
      {[&] { return engine.GetDesktopState().RestoreRestoreWindowsSetting(true); }, "RestoreRestoreWindowsSetting failed"},
      {[&] { return engine.GetDesktopState().SuppressTouchpadGestures(); }, "SuppressTouchpadGestures failed"},
      {[&] { return engine.GetDesktopState().RestoreTouchpadGestures(true); }, "RestoreTouchpadGestures failed"},
  };
  for (const auto& [call, warning] : cases) {
    EXPECT_FALSE(call()) << warning;
    EXPECT_TRUE(logs_.contains(std::string("[] [warning] ") + warning)) << warning;
  }
}

}  // namespace
