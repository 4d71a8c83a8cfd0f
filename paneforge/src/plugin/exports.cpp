// The plug-in's life-cycle exports and the Unity entry points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "kernel/platform_calls.h"
#include "plugin/plugin_exports.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "paneforge/paneforge.h"
#include "virelith/support/client_code.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/logging.h"
#include "w32/clock.h"
#include "w32/module.h"
#include "w32/unity.h"

using namespace paneforge;

namespace {

// How long PFFinalize and UnityPluginUnload wait, once the client's callbacks are cleared, for
// those already running on other threads: one budget for the call.
constexpr auto kCallbackBudget = std::chrono::milliseconds(2000);

void ClearProcessCallbacks() { GetClientCallbacks().ClearAll(); }

// The client's callbacks an export ends without waiting for: each is logged once, and while one
// runs on a thread the engine does not own the plug-in's code stays loaded for good (the threads
// the engine lets go hold it themselves until they end).
class NotWaitedFor {
 public:
  explicit NotWaitedFor(const char* who) : who_(who) {}
  void Log(const std::vector<client_code::Running>& running) {
    for (const auto& r : running) {
      if (std::find(logged_.begin(), logged_.end(), r.id) != logged_.end()) continue;
      logged_.push_back(r.id);
      vlog::error("{}: the client's {} callback on \"{}\" did not return within {} ms; not waiting for it", who_,
                    r.what, r.thread, kCallbackBudget.count());
    }
  }
  ~NotWaitedFor() {
    if (logged_.empty()) return;
    const auto running = client_code::Elsewhere();
    if (std::all_of(running.begin(), running.end(), [](const client_code::Running& r) { return r.letGo; })) return;
    w32::HMODULE self = nullptr;
    w32::GetModuleHandleExW(w32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | w32::GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<w32::LPCWSTR>(&ClearProcessCallbacks), &self);
  }

 private:
  const char* who_;
  std::vector<std::thread::id> logged_;
};

std::atomic<w32::IUnityGraphics*> g_graphics{nullptr};
std::atomic<int> g_rendererType{w32::kUnityGfxRendererNull};
std::atomic<std::uint32_t> g_mainThreadId{0};
std::atomic<bool> g_unityLoaded{false};

void OnGraphicsDeviceEvent(w32::UnityGfxDeviceEventType eventType) noexcept {
  GuardedVoidCall("OnGraphicsDeviceEvent", [&] {
    vlog::debug("OnGraphicsDeviceEvent: {}", static_cast<int>(eventType));
    if (eventType == w32::kUnityGfxDeviceEventInitialize) {
      auto* graphics = g_graphics.load();
      if (!GetRenderAPI() && graphics && graphics->GetRenderer) {
        int renderer = graphics->GetRenderer();
        g_rendererType = renderer;
        if (renderer == w32::kUnityGfxRendererD3D11) SetRenderAPI(std::make_shared<RenderAPI_D3D11>());
      }
    }
    if (auto api = GetRenderAPI()) api->ProcessDeviceEvent(eventType, GetUnityInterfaces());
    if (eventType == w32::kUnityGfxDeviceEventShutdown) {
      PFFinalize();
      SetRenderAPI(nullptr);
      g_rendererType = w32::kUnityGfxRendererNull;
    }
  });
}

// The per-frame copy pass of the capture sessions, run by `name` once its hold on the engine is
// given back: the pass needs no engine, and the client's callbacks run inside it, while PFFinalize
// on another thread waits for every hold on the engine.
void RunCopyPass(const char* name, std::function<void()> pass) {
  if (pass) GuardedVoidCall(name, [&] { pass(); });
}

void OnRenderEvent(int /*eventId*/) {
  std::function<void()> pass;
  GuardedVoidCall("OnRenderEvent", EngineTest::Present, [&](Paneforge& engine) {
    engine.RequireWindowManager()->CopyUploadedIcons();
    pass = engine.Factory().processCapturingInstances;
  });
  RunCopyPass("OnRenderEvent", std::move(pass));
}

}  // namespace

namespace paneforge {

int CurrentRendererType() { return g_rendererType.load(); }
bool UnityPluginLoaded() { return g_unityLoaded.load(); }
std::uint32_t MainThreadId() { return g_mainThreadId.load(); }

}  // namespace paneforge

extern "C" {

PF_API void UnityPluginLoad(::IUnityInterfaces* unityInterfaces) {
  // Unity calls it once per load. Called again before UnityPluginUnload, the host has let go of the
  // plug-in and loaded it again while the loader kept the image mapped (pinned, say) and so ran
  // none of its ends: the last load ends first, as its unload would have ended it.
  if (UnityPluginLoaded()) {
    GuardedVoidCall("UnityPluginLoad",
                    [] { vlog::warn("UnityPluginLoad again without UnityPluginUnload: the last load ends first"); });
    EndEngineAtUnload();
  }
  GuardedVoidCall("UnityPluginLoad", [&] {
    std::lock_guard lk(PluginLock());
    auto* interfaces = reinterpret_cast<w32::IUnityInterfaces*>(unityInterfaces);
    SetUnityInterfaces(interfaces);
    auto* graphics = interfaces ? interfaces->Get<w32::IUnityGraphics>() : nullptr;
    g_graphics = graphics;
    if (graphics && graphics->RegisterDeviceEventCallback) graphics->RegisterDeviceEventCallback(&OnGraphicsDeviceEvent);
    InitializeLogger("rur.log", "RUR", true);
    g_unityLoaded = true;
    EndEngineWithModule();
    vlog::debug("UnityPluginLoad called");
    OnGraphicsDeviceEvent(w32::kUnityGfxDeviceEventInitialize);
    os::AllowForegroundForThisProcess();
  });
}

PF_API void UnityPluginUnload(void) {
  GuardedVoidCall("UnityPluginUnload", [] {
    vlog::debug("PF::UnityPluginUnload");
    if (RefusedInsideClientCallback("UnityPluginUnload")) return;
    std::lock_guard lk(PluginLock());
    const auto deadline = w32::steady_clock::now() + kCallbackBudget;
    ClearProcessCallbacks();
    {
      NotWaitedFor notWaited("UnityPluginUnload");
      notWaited.Log(client_code::WaitElsewhere(deadline));
      detached::CancelAndJoinAll();
      notWaited.Log(client_code::Elsewhere());
    }
    ShutdownLogger();
    if (auto* graphics = g_graphics.exchange(nullptr); graphics && graphics->UnregisterDeviceEventCallback)
      graphics->UnregisterDeviceEventCallback(&OnGraphicsDeviceEvent);
    SetUnityInterfaces(nullptr);
    g_unityLoaded = false;
  });
}

PF_API void PFSetMainThread(void) {
  GuardedVoidCall("PFSetMainThread", [] { g_mainThreadId = os::CurrentThreadId(); });
}

PF_API bool PFInitialize(const char* sessionName, const PaneforgeParams* params) {
  return GuardedCall("PFInitialize", false, [&] {
    std::lock_guard lk(PluginLock());
    if (HasEngine()) return false;
    if (!params) {
      vlog::error("Null pointer in PFInit");
      return false;
    }
    const PaneforgeParams read = ReadClientParams(*params);
    vlog::debug("Setting isMock to {}", read.isMock);
    g_isMock = read.isMock;
    // A null name is the empty name: no session folder.
    auto engine = std::make_shared<Paneforge>(sessionName ? sessionName : "", CurrentComponentFactory());
    InstallEngine(engine);
    return engine->Initialize(params);
  });
}

PF_API void PFFinalize(void) {
  GuardedVoidCall("PFFinalize", [] {
    if (RefusedInsideClientCallback("PFFinalize")) return;
    std::lock_guard lk(PluginLock());
    vlog::debug("PFFinalize started");
    const auto deadline = w32::steady_clock::now() + kCallbackBudget;
    NotWaitedFor notWaited("PFFinalize");
    std::shared_ptr<Paneforge> engine;
    {
      EngineRef current = AcquireEngine();
      if (!current) return;
      vlog::debug("PFFinalize running");
      // The client's callbacks go first, so none starts from here on. An asynchronous second
      // phase ends before the components go: it has the budget, then is let go if it runs the
      // progress callback.
      ClearProcessCallbacks();
      current->StopInitThread(deadline);
      // A failure here still lets the engine go below.
      GuardedVoidCall("PFFinalize", [&] {
        current->StopTouchpadGestureListener();
        current->GetDesktopState().RestoreTouchpadGestures(true);
        current->RequireMessageManager()->ClearCallback();
      }, LogName::Plain);
      // Those already running elsewhere get what is left of the budget, then are logged.
      notWaited.Log(client_code::WaitElsewhere(deadline));
      detached::CancelAndJoinAll();
    }
    engine = DetachEngineAndWait();
    engine->TearDown();
    // Work the components started until they went (a monitor's cursor retry) ends here too.
    detached::CancelAndJoinAll();
    notWaited.Log(client_code::Elsewhere());
    // A thread let go inside the client's code keeps the engine, and what its teardown kept for
    // it, until that thread has ended; a later PFInitialize makes an engine of its own.
    client_code::KeepUntilLetGoEnded(engine);
    engine.reset();
    vlog::debug("PFFinalize ended");
  }, LogName::Plain);
}

// These two and RurWindowManagerInitialize give their neutral answer without a
// log line when there is no engine.
PF_API bool RurPostGlassesInitialization(void) {
  return GuardedCall("RurPostGlassesInitialization", false, [] {
    EngineRef engine = AcquireEngine();
    if (!engine) return false;
    return engine->PostGlassesInitialization();
  });
}

PF_API bool RurInitializeWindowManager(void) {
  return GuardedCall("RurInitializeWindowManager", false, [] {
    EngineRef engine = AcquireEngine();
    if (!engine) return false;
    PaneforgeParams defaults = PaneforgeParamsDefaults();
    return engine->InitializeWindowManager(defaults);
  });
}

PF_API void RurWindowManagerInitialize(void) {
  GuardedVoidCall("RurWindowManagerInitialize", [] {
    EngineRef engine = AcquireEngine();
    if (!engine) return;
    vlog::debug("RurWindowManagerStart isMock = {}", g_isMock.load());
    if (auto wm = engine->GetWindowManager()) wm->StartWindowHandleListThread();
  });
}

PF_API PFRenderEventFunc RurGetRenderEventFunc(void) {
  return GuardedCall("RurGetRenderEventFunc", PFRenderEventFunc{nullptr}, [] { return &OnRenderEvent; });
}

PF_API void RurProcessCaptureSessions(void) {
  std::function<void()> pass;
  GuardedVoidCall("RurProcessCaptureSessions", EngineTest::Present,
                  [&](Paneforge& engine) { pass = engine.Factory().processCapturingInstances; });
  RunCopyPass("RurProcessCaptureSessions", std::move(pass));
}

}  // extern "C"
