#include "plugin/engine.h"

#include <cstddef>
#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/client_callback.h"
#include "kernel/platform_calls.h"
#include "kernel/plugin_state.h"
#include "paneforge/ui_automation.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/product_process.h"
#include "virelith/support/stoppable_thread.h"
#include "virelith/support/text.h"
#include "virelith/support/timing.h"

namespace paneforge {

namespace {

constexpr const char16_t* kBadVdCaption = u"Virelith's virtual display didn't start";
constexpr const char16_t* kBadVdText =
    u"Virelith couldn't start its virtual display.\r\n\r\n1. Restart your computer and open Virelith again.\r\n"
    u"2. If it still doesn't work, reinstall Virelith - your files and settings are safe.";

// One initialisation phase: logs its start, runs under its phase timer, and turns an exception
// into its failure line (at `level`) and false.
template <class Body, class OnFailure>
bool Phase(const char* starting, const char* timerName, spdlog::level::level_enum level, const char* failure,
           Body&& body, OnFailure&& onFailure) {
  vlog::info(starting);
  auto timer = MakePhaseTimer(timerName);
  try {
    return body();
  } catch (...) {
    vlog::log(level, failure);
    onFailure();
    return false;
  }
}

template <class Body>
bool Phase(const char* starting, const char* timerName, spdlog::level::level_enum level, const char* failure,
           Body&& body) {
  return Phase(starting, timerName, level, failure, std::forward<Body>(body), [] {});
}

}  // namespace

PaneforgeParams ReadClientParams(const PaneforgeParams& raw) {
  PaneforgeParams p;
  std::memcpy(&p, &raw, sizeof p);
  // The client's switch bytes may hold any value; one other than 0 reads as on. A bool holding
  // another value would be undefined behaviour, so each byte is read as a byte.
  static constexpr std::size_t kSwitches[] = {
      offsetof(PaneforgeParams, asyncInit),         offsetof(PaneforgeParams, deferSecondPhase),
      offsetof(PaneforgeParams, installCrashHandler), offsetof(PaneforgeParams, isMock),
      offsetof(PaneforgeParams, plainTextLogs),     offsetof(PaneforgeParams, initWindowManager),
      offsetof(PaneforgeParams, includeOwnProcessWindows), offsetof(PaneforgeParams, startWindowListThread),
      offsetof(PaneforgeParams, reserved22),        offsetof(PaneforgeParams, verifyLayout),
      offsetof(PaneforgeParams, arrangementFlag),   offsetof(PaneforgeParams, wideVirtualDisplay),
      offsetof(PaneforgeParams, initInput),         offsetof(PaneforgeParams, useInputDriver),
      offsetof(PaneforgeParams, copyFrameOnce),     offsetof(PaneforgeParams, countFramesOnly),
      offsetof(PaneforgeParams, copyDirtyRects),    offsetof(PaneforgeParams, initPower),
      offsetof(PaneforgeParams, initDesktopMonitors), offsetof(PaneforgeParams, monitorUnityWindowClass),
  };
  auto* bytes = reinterpret_cast<unsigned char*>(&p);
  for (std::size_t at : kSwitches) bytes[at] = bytes[at] != 0 ? 1 : 0;
  return p;
}

Paneforge::Paneforge(std::string sessionName, ComponentFactory factory)
    : factory_(std::move(factory)),
      desktopState_(MakeDesktopStateOf(factory_)),
      sessionName_(std::move(sessionName)),
      params_(PaneforgeParamsDefaults()) {}

Paneforge::~Paneforge() {
  if (!tornDown_) TearDown();
  // Joined by Terminate; still running only when the init thread itself drops the engine, and then
  // it finishes alone.
  std::lock_guard lk(initThreadMutex_);
  initThread_.Join();
}

void Paneforge::TearDown() {
  vlog::info("Paneforge::~Paneforge entered");
  try {
    Terminate();
  } catch (const std::exception& e) {
    vlog::error("Paneforge::~Paneforge caught an exception: {}", e.what());
  } catch (...) {
    vlog::error("Paneforge::~Paneforge caught a throwable");
  }
  tornDown_ = true;
}

std::optional<std::u16string> Paneforge::ProductPath() const {
  std::lock_guard lk(componentsMutex_);
  return productPath_;
}

bool Paneforge::LetGo() { return client_code::ThisThreadLetGo(); }

bool Paneforge::RaiseAsyncEvent(const PaneforgeParams& params, int code) {
  if (params.asyncEvents) RaiseClientCallback("progress", params.asyncEvents, code);
  // PFFinalize let this thread go while the client had the code: the phase goes no further, the
  // teardown is PFFinalize's.
  return !LetGo();
}

bool Paneforge::Initialize(const PaneforgeParams* params) {
  if (!params) {
    vlog::error("Paneforge::Initialize: params is nullptr");
    return false;
  }
  if (initialized_.load()) {
    vlog::error("Paneforge::Initialize: already initialized");
    return false;
  }
  if (initializing_.exchange(true)) {
    vlog::error("Paneforge::Initialize: already initializing");
    return false;
  }
  params_ = ReadClientParams(*params);

  if (!sessionName_.empty()) {
    vlog::info("Setting session name to {}", sessionName_);
    MoveLogFile("rur.log", u"sessions\\" + Utf8ToWide(sessionName_));
    if (factory_.initializeCrashHandler) factory_.initializeCrashHandler(sessionName_);
  }
  if (params_.installCrashHandler) {
    vlog::info("Setting crash handler");
    if (factory_.installExceptionFilter) factory_.installExceptionFilter();
  }
  os::AllowForegroundForThisProcess();

  vlog::info("Initialization starting Paneforge: asyncEvents={}, sessionName={}",
               reinterpret_cast<const void*>(params_.asyncEvents), sessionName_);
  if (params_.asyncEvents) {
    vlog::info("calling async main thread");
    RaiseAsyncEvent(params_, PF_ASYNC_INIT_STARTING);
  }
  os::SetPerMonitorV2DpiAwareness();

  try {
    auto path = factory_.findProductExecutablePath ? factory_.findProductExecutablePath() : std::nullopt;
    std::lock_guard lk(componentsMutex_);
    productPath_ = std::move(path);
  } catch (const std::exception& e) {
    vlog::error("FindProductExecutablePath failed: {}", e.what());
  } catch (...) {
    vlog::error("FindProductExecutablePath failed");
  }

  if (!ActivateDisplay(params_)) {
    vlog::error("ActivateDisplay failed");
    RaiseAsyncEvent(params_, PF_ASYNC_VIRTUAL_DISPLAY_FAILED);
    return false;
  }

  if (params_.deferSecondPhase) {
    // The second phase reads the params: the client's call on another thread may start it now.
    std::lock_guard lk(initThreadMutex_);
    firstPhaseDone_ = true;
  } else {
    vlog::warn("Running second phase initialization from within Paneforge");
    {
      std::lock_guard lk(initThreadMutex_);
      firstPhaseDone_ = true;
      secondPhaseStarted_ = true;
    }
    if (!SecondInitPhase()) {
      vlog::error("SecondInitPhase failed");
      return false;
    }
  }

  g_copyFrameOnce = params_.copyFrameOnce;
  g_countFramesOnly = params_.countFramesOnly;
  g_copyDirtyRects = params_.copyDirtyRects;
  vlog::info("PFInitialize returning");
  return true;
}

bool Paneforge::ActivateDisplay(PaneforgeParams& params) {
  vlog::info("[ActivateDisplay] Display activation starting");
  auto timer = MakePhaseTimer("ActivateDisplay");
  try {
    VirtualDisplayParams vd;
    vd.frequency = RefreshRateOrDefault(params);
    vd.arrangementFlag = params.arrangementFlag;
    vd.width = params.wideVirtualDisplay ? 8640 : 2880;
    vd.height = params.wideVirtualDisplay ? 3600 : 1800;
    Replace(virtualDisplay_, factory_.virtualDisplay
                                 ? factory_.virtualDisplay("Virelith Virtual Display", vd)
                                 : std::unique_ptr<VirtualDisplayComponent>());
    if (RequireVirtualDisplay()->ActivateVD(params.gpuDeviceId)) {
      vlog::info("[ActivateDisplay] Display activated JSON[Paneforge]{}", ToJson().dump());
      return true;
    }
    vlog::error("[ActivateDisplay] Making the VD active failed");
  } catch (const std::exception& e) {
    vlog::error("[Paneforge::ActivateDisplay] threw an exception: {}", e.what());
  } catch (...) {
    vlog::error("[Paneforge::ActivateDisplay] threw a throwable");
  }
  OnBadVdPopMessageAndTerminate();
  return false;
}

void Paneforge::OnBadVdPopMessageAndTerminate() {
  vlog::error("[Paneforge::OnBadVdPopMessageAndTerminate] Virelith couldn't start its virtual display");
  os::ShowErrorBox(kBadVdText, kBadVdCaption);
  Terminate();
}

bool Paneforge::SecondInitPhase() {
  if (params_.asyncEvents) {
    vlog::info("Starting internal init");
    if (!RaiseAsyncEvent(params_, PF_ASYNC_INIT_STARTING)) return false;
  }
  if (params_.asyncInit) {
    vlog::info("SecondInitPhase starting async thread");
    std::lock_guard lk(initThreadMutex_);
    if (stopping_ || initThread_.Running()) return false;
    initThread_ = StoppableThread([this] { InitThreadBody(); });
    return true;
  }
  vlog::warn("SecondInitPhase calling InternalInit non-async");
  bool ok = InternalInit(params_);
  initialized_ = ok;
  initializing_ = false;
  return ok;
}

void Paneforge::InitThreadBody() {
  try {
    os::NameThisThread(u"Paneforge Init Thread");
    if (!RaiseAsyncEvent(params_, PF_ASYNC_INIT_THREAD_RUNNING)) {
      initializing_ = false;
      return;
    }
    if (InternalInit(params_))
      initialized_ = true;
    else if (!LetGo())
      vlog::error("InternalInit failed");
  } catch (const std::exception& e) {
    vlog::error("InternalInit threw an exception: {}", e.what());
  } catch (...) {
    vlog::error("InternalInit threw a throwable");
  }
  initializing_ = false;
}

bool Paneforge::InternalInit(PaneforgeParams& params) {
  SetPlainTextLogs(params.plainTextLogs);
  try {
    InitializeMessageManager(params);
  } catch (...) {
    vlog::error("PFInitialize MessageManager failed");
    return false;
  }

  vlog::info("PFInitialize Display starting");
  auto timer = MakePhaseTimer("DisplayInit");
  // Let go by PFFinalize, the phase stops where it is and leaves the teardown to it.
  auto fail = [&] {
    if (!LetGo()) Terminate();
    return false;
  };
  if (!RequireVirtualDisplay()->Virelithify()) {
    RaiseAsyncEvent(params, PF_ASYNC_VIRTUAL_DISPLAY_FAILED);
    return fail();
  }
  if (!RaiseAsyncEvent(params, PF_ASYNC_VIRTUAL_DISPLAY_READY)) return false;

  try {
    vlog::info("PFInitialize WindowsEventHandler starting");
    Replace(windowsEventHandler_, factory_.windowsEventHandler
                                      ? factory_.windowsEventHandler(*this)
                                      : std::unique_ptr<DisplayNotificationsComponent>());
    if (!RequireWindowsEventHandler()->Initialize()) {
      vlog::error("PFInitialize WindowsEventHandler failed");
      throw std::runtime_error("Failed to initialize WindowsEventHandler");
    }
  } catch (...) {
    fail();
    vlog::error("PFInitialize returning from failure");
    return false;
  }

  if (params.initDesktopMonitors) {
    if (!InitializeSecureDesktopMonitor() || !InitializeForegroundElevationMonitor()) return fail();
  }
  if (params.initWindowManager && !InitializeWindowManager(params)) return fail();
  if (LetGo()) return false;
  if (params.initInput && !InitializeInput(params)) return fail();
  if (LetGo()) return false;
  if (params.initPower && !InitializePower(params)) return fail();
  desktopState_->SetSessionCursorSize();
  if (!InitializePerformanceCounterManager()) vlog::warn("PFInitialize PerformanceCounterManager failed");

  vlog::info("end of init Paneforge: JSON[Paneforge]{}", ToJson().dump());
  return RaiseAsyncEvent(params, PF_ASYNC_INIT_COMPLETE);
}

bool Paneforge::InitializeMessageManager(PaneforgeParams& params) {
  auto manager = std::make_shared<MessageManager>();
  manager->SetCallback(params.messageCallback);
  Replace(messageManager_, std::move(manager));
  vlog::info("MessageManager callback set");
  return true;
}

bool Paneforge::InitializeSecureDesktopMonitor() {
  return Phase("PFInitialize Secure Desktop Monitor initializing", "InitializeSecureDesktopMonitor", spdlog::level::warn,
               "PFInitialize SecureDesktopMonitor failed", [&] {
                 if (auto old = Take(secureDesktopMonitor_)) {
                   old->Shutdown();
                   Retire(std::move(old));
                 }
                 Replace(secureDesktopMonitor_, factory_.secureDesktopMonitor
                                                    ? factory_.secureDesktopMonitor(*this)
                                                    : std::unique_ptr<DesktopMonitorComponent>());
                 if (!RequireSecureDesktopMonitor()->Initialize())
                   throw std::runtime_error("Failed to initialize SecureDesktopMonitor");
                 return true;
               });
}

bool Paneforge::InitializeForegroundElevationMonitor() {
  return Phase("PFInitialize Foreground Elevation Monitor initializing", "InitializeForegroundElevationMonitor",
               spdlog::level::warn, "PFInitialize ForegroundElevationMonitor failed", [&] {
                 if (auto old = Take(elevationMonitor_)) {
                   old->Shutdown();
                   Retire(std::move(old));
                 }
                 Replace(elevationMonitor_, factory_.foregroundElevationMonitor
                                                ? factory_.foregroundElevationMonitor(*this)
                                                : std::unique_ptr<DesktopMonitorComponent>());
                 auto monitor = Require(elevationMonitor_, "ForegroundElevationMonitor");
                 if (!monitor->Initialize()) throw std::runtime_error("Failed to initialize ForegroundElevationMonitor");
                 return true;
               });
}

bool Paneforge::InitializeWindowManager(PaneforgeParams& params) {
  return Phase(
      "PFInitialize WindowManager starting", "WindowManagerInit", spdlog::level::err, "PFInitialize WindowManager failed",
      [&] {
        if (auto old = Take(windowManager_)) {
          old->Finalize();
          Retire(std::move(old));
        }
        Replace(windowManager_, factory_.windowManager ? factory_.windowManager(*this, params.monitorUnityWindowClass)
                                                       : std::unique_ptr<WindowManagerComponent>());
        auto wm = RequireWindowManager();
        wm->Initialize(GetDataFolder(), params.includeOwnProcessWindows, params.verifyLayout, !params.useInputDriver);
        vlog::info("PFInitialize WindowManager ready");
        if (params.startWindowListThread) {
          auto listTimer = MakePhaseTimer("StartWindowHandleListThread");
          wm->StartWindowHandleListThread();
        }
        RaiseAsyncEvent(params, PF_ASYNC_WINDOW_MANAGER_READY);
        return true;
      },
      [&] { RaiseAsyncEvent(params, PF_ASYNC_WINDOW_MANAGER_FAILED); });
}

bool Paneforge::InitializeInput(PaneforgeParams& params) {
  return Phase("PFInitialize Input starting", "InputInit", spdlog::level::err, "PFInitialize Input failed", [&] {
    if (!params.keyCallback) vlog::warn("[Paneforge::InitializeInput] Keyboard callback not provided");
    if (!params.mouseCallback) vlog::warn("[Paneforge::InitializeInput] Mouse callback not provided");
    if (params.useInputDriver) {
      if (!params.initDesktopMonitors) {
        vlog::error("[Paneforge::InitializeInput] The input driver requires the secure desktop monitor");
        return false;
      }
      vlog::info("[Paneforge::InitializeInput] Using input driver");
      Replace(inputRedirection_,
              factory_.driverProxy ? factory_.driverProxy(*this) : std::shared_ptr<InputRedirectionComponent>());
      auto proxy = Load(inputRedirection_);
      if (!proxy || !proxy->Initialize(params.mouseMoveAggregation, params.scrollAggregation, params.keyCallback,
                                       params.mouseCallback))
        throw std::runtime_error("Failed to initialize input driver");
    }
    vlog::info("Instantiate InputDispatchAdaptor {} keyboard hooks", params.useInputDriver ? "without " : "with");
    if (auto old = Take(inputDispatch_)) {
      old->Shutdown();
      Retire(std::move(old));
    }
    Replace(inputDispatch_,
            factory_.inputDispatch ? factory_.inputDispatch(*this) : std::unique_ptr<InputDispatchComponent>());
    if (!RequireInputDispatch()->Initialize(params.mouseMoveAggregation, params.scrollAggregation,
                                            params.mouseCallback,
                                            params.useInputDriver ? nullptr : params.keyCallback))
      throw std::runtime_error("Failed to initialize InputDispatchAdaptor");
    Replace(inputInjector_, factory_.inputInjector ? factory_.inputInjector(*this, Load(inputRedirection_))
                                                   : std::unique_ptr<InputInjectorComponent>());
    RequireInputInjector();
    vlog::info("PFInitialize Input ready");
    RaiseAsyncEvent(params, PF_ASYNC_INPUT_READY);
    return true;
  });
}

bool Paneforge::InitializePower(PaneforgeParams& params) {
  return Phase("PFInitialize Power starting", "PowerInit", spdlog::level::warn, "PFInitialize Power failed", [&] {
    if (auto old = Take(powerListener_)) {
      old->Finalize();
      Retire(std::move(old));
    }
    Replace(powerListener_,
            factory_.deviceState ? factory_.deviceState(*this) : std::unique_ptr<PowerListenerComponent>());
    auto power = Require(powerListener_, "DeviceState");
    if (!power->Loop()) throw std::runtime_error("Failed to initialize DeviceState");
    return true;
  });
}

bool Paneforge::InitializePerformanceCounterManager() {
  return Phase("PFInitialize PerformanceCounterManager starting", "PerformanceCounterManagerInit", spdlog::level::warn,
               "PFInitialize PerformanceCounterManager failed", [&] {
                 if (auto old = Take(gpuCounter_)) old->CloseQuery();
                 Replace(gpuCounter_, factory_.gpuCounter
                                          ? factory_.gpuCounter(u"GPU Engine(*)", u"Utilization Percentage")
                                          : std::unique_ptr<GpuCounterComponent>());
                 auto counter = RequireGpuCounter();
                 counter->SetReady(false);
                 if (!counter->Initialize()) throw std::runtime_error("Failed to initialize PerformanceCounterManager");
                 counter->SetReady(true);
                 return true;
               });
}

void Paneforge::JoinInitThread(w32::steady_clock::time_point joinUntil) {
  StoppableThread t;
  {
    std::lock_guard lk(initThreadMutex_);
    if (!initThread_.Running() || initThread_.IsCurrentThread()) return;
    t = std::move(initThread_);
  }
  // Inside the client's progress callback it is let go: it stops once the callback returns
  // (stopping_ is set by then), and the engine stays for it (PFFinalize).
  t.JoinOrLetGo({}, joinUntil);
}

void Paneforge::StopInitThread(w32::steady_clock::time_point deadline) {
  {
    std::lock_guard lk(initThreadMutex_);
    stopping_ = true;
  }
  JoinInitThread(deadline);
}

namespace {
// One teardown step; a failure is logged and the teardown goes on.
template <class F>
void TeardownStep(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    vlog::error("[Terminate] {} failed: {}", what, e.what());
  } catch (...) {
    vlog::error("[Terminate] {} failed", what);
  }
}
}  // namespace

void Paneforge::Terminate() {
  StopComponents();
  FinishTeardown();
}

void Paneforge::EndAtProcessExit() {
  {
    std::lock_guard lk(initThreadMutex_);
    stopping_ = true;
  }
  // The client's exit code has run, and what its callbacks use may be gone with it.
  if (auto messages = GetMessageManager()) messages->ClearCallback();
  StopComponents();
  // What outlives the exit (the virtual display, windows kept past the manager, the capture
  // sessions) keeps threads that ended unjoined until a next use that never comes.
  JoinEndedThreadsAtExit();
}

void Paneforge::StopComponents() {
  initialized_ = false;
  JoinInitThread();
  // Each component is stopped, then goes at once, unless a thread was let go inside the client's
  // code by then (Retire): what such a thread still reads stays with the engine until it has ended.
  TeardownStep("DeviceState", [&] {
    if (auto power = Take(powerListener_)) {
      power->Finalize();
      Retire(std::move(power));
    }
  });
  TeardownStep("PerformanceCounterManager", [&] {
    if (auto counter = Take(gpuCounter_)) counter->CloseQuery();
  });
  TeardownStep("InputDispatchAdaptor", [&] {
    if (auto input = Take(inputDispatch_)) {
      input->Shutdown();
      Retire(std::move(input));
    }
  });
  TeardownStep("InputInjector", [&] { Retire(Take(inputInjector_)); });
  TeardownStep("IQvInputRedirection", [&] { Retire(Take(inputRedirection_)); });
  TeardownStep("WindowManager", [&] {
    // Stopped here: a pass that still holds the manager (the engine's status JSON) must not be
    // the one to destroy it, since a thread cannot join itself.
    if (auto wm = Take(windowManager_)) {
      wm->Finalize();
      Retire(std::move(wm));
    }
  });
  for (auto* monitor : {&elevationMonitor_, &secureDesktopMonitor_}) {
    TeardownStep(monitor == &elevationMonitor_ ? "ForegroundElevationMonitor" : "SecureDesktopMonitor", [&] {
      if (auto m = Take(*monitor)) {
        m->Shutdown();
        Retire(std::move(m));
      }
    });
  }
  TeardownStep("WindowsEventHandler", [&] { Take(windowsEventHandler_).reset(); });
}

void Paneforge::FinishTeardown() {
  auto vd = Take(virtualDisplay_);
  if (vd) {
    TeardownStep("VirelithDisplay paths", [&] {
      if (factory_.logVirtualDisplayPaths) factory_.logVirtualDisplayPaths();
    });
    try {
      vd->Unvirelithify(false);
    } catch (...) {
      vlog::error("Failed to unvirelithify");
    }
    TeardownStep("VirelithDisplay::TurnItOff", [&] { vd->TurnItOff(); });
  }
  vlog::info("Terminate resetting virelith display member");
  TeardownStep("VirelithDisplay", [&] { vd.reset(); });
  TeardownStep("UIAutomation", [] { uia::Release(); });
  vlog::info("Resetting cursor size");
  TeardownStep("CursorSize", [&] { desktopState_->ResetCursorSize(); });
  initializing_ = false;
}

nlohmann::json Paneforge::ToJson() {
  nlohmann::json j = nlohmann::json::object();
  j["status"] = true;
  j["initialized"] = initialized_.load();
  j["initializing"] = initializing_.load();
  j["captureMetrics"] = factory_.captureMetricsJson ? factory_.captureMetricsJson() : nlohmann::json::object();
  j["displays"] = factory_.displaysJson ? factory_.displaysJson() : nlohmann::json::array();
  if (auto vd = GetVirtualDisplay()) j["virtualDisplay"] = vd->ToJson();
  if (auto wm = GetWindowManager()) j["windowManager"] = wm->WindowsToJson();
  return j;
}

bool Paneforge::PostGlassesInitialization() {
  vlog::info("PostGlassesInitialization entered");
  if (initialized_.load()) {
    vlog::error("Paneforge::PostGlassesInitialization: already initialized");
    return false;
  }
  if (!initializing_.load()) {
    vlog::error("Paneforge::PostGlassesInitialization must be called first");
    return false;
  }
  {
    std::lock_guard lk(initThreadMutex_);
    // PFInitialize on another thread has not come through the first phase yet.
    if (!firstPhaseDone_) {
      vlog::error("Paneforge::PostGlassesInitialization must be called first");
      return false;
    }
    if (secondPhaseStarted_ || stopping_ || initThread_.Running()) {
      vlog::error("Paneforge::PostGlassesInitialization: already initializing");
      return false;
    }
    secondPhaseStarted_ = true;
  }
  bool ok = SecondInitPhase();
  vlog::info("PostGlassesInitialization returning with {}", ok ? "success" : "failure");
  return ok;
}

bool Paneforge::StartTouchpadGestureListener(GestureInteropCallback callback) {
  try {
    std::lock_guard<std::mutex> lock(touchpadMutex_);
    if (!touchpad_) {
      if (!factory_.touchpadGestureManager) throw Uninitialized("TouchpadGestureManager");
      touchpad_ = factory_.touchpadGestureManager();
    }
    if (!callback) {
      vlog::error("[TouchpadGestureManager] Cannot start with null callback");
      return false;
    }
    return touchpad_->Start(callback);
  } catch (const std::exception& e) {
    vlog::error("StartTouchpadGestureListener failed: {}", e.what());
  } catch (...) {
    vlog::error("StartTouchpadGestureListener failed");
  }
  return false;
}

void Paneforge::StopTouchpadGestureListener() {
  try {
    // The stop may hand the client the end of a running gesture: outside the lock a start takes.
    // The manager, once made, lives as long as the engine.
    TouchpadGestureManager* touchpad = nullptr;
    {
      std::lock_guard<std::mutex> lock(touchpadMutex_);
      touchpad = touchpad_.get();
    }
    if (touchpad) touchpad->Stop();
  } catch (...) {
    vlog::warn("StopTouchpadGestureListener failed");
  }
}

}  // namespace paneforge
