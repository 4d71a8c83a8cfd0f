// The plug-in's life-cycle exports and the Unity entry points.
#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "kernel/platform_calls.h"
#include "plugin/plugin_exports.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "paneforge/paneforge.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/logging.h"
#include "w32/unity.h"

using namespace paneforge;

namespace {

std::atomic<w32::IUnityGraphics*> g_graphics{nullptr};
std::atomic<int> g_rendererType{w32::kUnityGfxRendererNull};
std::atomic<std::uint32_t> g_mainThreadId{0};

void OnGraphicsDeviceEvent(w32::UnityGfxDeviceEventType eventType) noexcept {
  GuardedVoidCall("OnGraphicsDeviceEvent", [&] {
    spdlog::debug("OnGraphicsDeviceEvent: {}", static_cast<int>(eventType));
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

// The per-frame copy pass of the capture sessions.
void ProcessCapturingInstances(Paneforge& engine) {
  if (const auto& pass = engine.Factory().processCapturingInstances) pass();
}

void OnRenderEvent(int /*eventId*/) {
  GuardedVoidCall("OnRenderEvent", EngineTest::Present, [](Paneforge& engine) {
    engine.RequireWindowManager()->CopyUploadedIcons();
    ProcessCapturingInstances(engine);
  });
}

}  // namespace

namespace paneforge {

int CurrentRendererType() { return g_rendererType.load(); }
std::uint32_t MainThreadId() { return g_mainThreadId.load(); }

}  // namespace paneforge

extern "C" {

PF_API void UnityPluginLoad(::IUnityInterfaces* unityInterfaces) {
  GuardedVoidCall("UnityPluginLoad", [&] {
    std::lock_guard lk(PluginLock());
    auto* interfaces = reinterpret_cast<w32::IUnityInterfaces*>(unityInterfaces);
    SetUnityInterfaces(interfaces);
    auto* graphics = interfaces ? interfaces->Get<w32::IUnityGraphics>() : nullptr;
    g_graphics = graphics;
    if (graphics && graphics->RegisterDeviceEventCallback) graphics->RegisterDeviceEventCallback(&OnGraphicsDeviceEvent);
    InitializeLogger("rur.log", "RUR", true);
    spdlog::debug("UnityPluginLoad called");
    OnGraphicsDeviceEvent(w32::kUnityGfxDeviceEventInitialize);
    os::AllowForegroundForThisProcess();
  });
}

PF_API void UnityPluginUnload(void) {
  GuardedVoidCall("UnityPluginUnload", [] {
    spdlog::debug("PF::UnityPluginUnload");
    if (RefusedInsideClientCallback("UnityPluginUnload")) return;
    std::lock_guard lk(PluginLock());
    detached::CancelAndJoinAll();
    ShutdownLogger();
    if (auto* graphics = g_graphics.exchange(nullptr); graphics && graphics->UnregisterDeviceEventCallback)
      graphics->UnregisterDeviceEventCallback(&OnGraphicsDeviceEvent);
    SetUnityInterfaces(nullptr);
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
      spdlog::error("Null pointer in PFInit");
      return false;
    }
    const PaneforgeParams read = ReadClientParams(*params);
    spdlog::debug("Setting isMock to {}", read.isMock);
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
    spdlog::debug("PFFinalize started");
    std::shared_ptr<Paneforge> engine;
    {
      EngineRef current = AcquireEngine();
      if (!current) return;
      spdlog::debug("PFFinalize running");
      // An asynchronous second phase ends before callbacks and components go.
      current->StopInitThread();
      detached::CancelAndJoinAll();
      // A failure here still lets the engine go below.
      GuardedVoidCall("PFFinalize", [&] {
        auto& callbacks = GetClientCallbacks();
        callbacks.powerSuspend.Clear();
        callbacks.powerResume.Clear();
        callbacks.frameCaptured.Clear();
        callbacks.frameCopied.Clear();
        callbacks.frameSizeChanged.Clear();
        callbacks.captureStalled.Clear();
        current->StopTouchpadGestureListener();
        current->GetDesktopState().RestoreTouchpadGestures(true);
        current->RequireMessageManager()->ClearCallback();
      }, LogName::Plain);
    }
    engine = DetachEngineAndWait();
    engine.reset();
    // Work the components started until they went (a monitor's cursor retry) ends here too.
    detached::CancelAndJoinAll();
    spdlog::debug("PFFinalize ended");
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
    spdlog::debug("RurWindowManagerStart isMock = {}", g_isMock.load());
    if (auto wm = engine->GetWindowManager()) wm->StartWindowHandleListThread();
  });
}

PF_API PFRenderEventFunc RurGetRenderEventFunc(void) {
  return GuardedCall("RurGetRenderEventFunc", PFRenderEventFunc{nullptr}, [] { return &OnRenderEvent; });
}

PF_API void RurProcessCaptureSessions(void) {
  GuardedVoidCall("RurProcessCaptureSessions", EngineTest::Present,
                  [](Paneforge& engine) { ProcessCapturingInstances(engine); });
}

}  // extern "C"
