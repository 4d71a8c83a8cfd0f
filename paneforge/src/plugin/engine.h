// The window engine: the one object through which every component of the
// plug-in is created, reached and destroyed, with its two start-up phases and
// its ordered teardown. Components see it only as their EngineHost.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/components.h"
#include "kernel/engine_host.h"
#include "kernel/message_manager.h"
#include "paneforge/paneforge.h"
#include "virelith/support/client_code.h"
#include "virelith/support/stoppable_thread.h"

namespace paneforge {

// The error a body raises for a component the engine does not have.
inline std::runtime_error Uninitialized(const char* componentName) {
  return std::runtime_error(std::string(componentName) + " is uninitialized");
}

// The client's parameter block as the engine keeps it: copied whole, each switch byte 0 or 1.
PaneforgeParams ReadClientParams(const PaneforgeParams& raw);

class Paneforge final : public EngineHost {
 public:
  Paneforge(std::string sessionName, ComponentFactory factory);
  ~Paneforge();
  Paneforge(const Paneforge&) = delete;
  Paneforge& operator=(const Paneforge&) = delete;

  // First phase (and the second, when not deferred).
  bool Initialize(const PaneforgeParams* params);
  bool SecondInitPhase();
  bool InternalInit(PaneforgeParams& params);
  bool InitializeMessageManager(PaneforgeParams& params);
  bool ActivateDisplay(PaneforgeParams& params);
  void OnBadVdPopMessageAndTerminate();
  bool InitializeSecureDesktopMonitor();
  bool InitializeForegroundElevationMonitor();
  bool InitializeWindowManager(PaneforgeParams& params);
  bool InitializeInput(PaneforgeParams& params);
  bool InitializePower(PaneforgeParams& params);
  bool InitializePerformanceCounterManager();
  void Terminate();
  // PFFinalize's teardown, which the destructor then leaves out: the engine itself may outlive it,
  // kept by threads let go inside the client's code until they have ended.
  void TearDown();
  // The process is exiting without PFFinalize: the engine's threads end (as Windows ends them
  // before DLL detach), and nothing of the desktop is put back; that is the cleanup tool's.
  void EndAtProcessExit();
  nlohmann::json ToJson() override;

  // The deferred second phase, started by the client.
  bool PostGlassesInitialization();
  // No further phase starts: waits for an asynchronous second phase, until `deadline` (platform
  // clock) wherever it runs, and after it unless its thread runs the client's progress callback,
  // which is then let go and stops once the callback returns.
  void StopInitThread(w32::steady_clock::time_point deadline);

  // Brightness, cursor size, the window-restore setting, touchpad gestures and layouts: made with
  // the engine and kept for its life.
  DesktopStateComponent& GetDesktopState() const { return *desktopState_; }
  // The gesture pipeline: made on the first start and kept; the client's callback runs on its
  // listener thread. Failures are logged and give false.
  bool StartTouchpadGestureListener(GestureInteropCallback callback);
  void StopTouchpadGestureListener();

  bool IsInitialized() const { return initialized_.load(); }
  bool IsInitializing() const { return initializing_.load(); }
  const std::string& SessionName() const { return sessionName_; }
  const PaneforgeParams& Params() const override { return params_; }
  std::optional<std::u16string> ProductPath() const;
  const ComponentFactory& Factory() const { return factory_; }

  // Components; null when the engine has none.
  std::shared_ptr<MessageManager> GetMessageManager() const override { return Load(messageManager_); }
  std::shared_ptr<WindowManagerComponent> GetWindowManager() const override { return Load(windowManager_); }
  std::shared_ptr<VirtualDisplayComponent> GetVirtualDisplay() const override {
    return Load(virtualDisplay_); }
  std::shared_ptr<DisplayNotificationsComponent> GetWindowsEventHandler() const override { return Load(windowsEventHandler_); }
  std::shared_ptr<InputInjectorComponent> GetInputInjector() const override {
    return Load(inputInjector_); }
  std::shared_ptr<InputDispatchComponent> GetInputDispatch() const override { return Load(inputDispatch_); }
  std::shared_ptr<InputRedirectionComponent> GetInputRedirection() const { return Load(inputRedirection_); }
  std::shared_ptr<PowerListenerComponent> GetPowerListener() const { return Load(powerListener_); }
  std::shared_ptr<GpuCounterComponent> GetGpuCounter() const { return Load(gpuCounter_); }
  std::shared_ptr<DesktopMonitorComponent> GetSecureDesktopMonitor() const override { return Load(secureDesktopMonitor_); }
  std::shared_ptr<DesktopMonitorComponent> GetElevationMonitor() const override { return Load(elevationMonitor_); }

  // Components a body needs: throw "<Name> is uninitialized" when absent.
  std::shared_ptr<MessageManager> RequireMessageManager() const { return Require(messageManager_, "MessageManager"); }
  std::shared_ptr<WindowManagerComponent> RequireWindowManager() const {
    return Require(windowManager_, "WindowManager");
  }
  std::shared_ptr<VirtualDisplayComponent> RequireVirtualDisplay() const {
    return Require(virtualDisplay_, "VirelithDisplay");
  }
  std::shared_ptr<DisplayNotificationsComponent> RequireWindowsEventHandler() const {
    return Require(windowsEventHandler_, "WindowsEventHandler");
  }
  std::shared_ptr<InputDispatchComponent> RequireInputDispatch() const {
    return Require(inputDispatch_, "InputDispatchAdaptor");
  }
  std::shared_ptr<InputInjectorComponent> RequireInputInjector() const {
    return Require(inputInjector_, "InputInjector");
  }
  std::shared_ptr<DesktopMonitorComponent> RequireSecureDesktopMonitor() const {
    return Require(secureDesktopMonitor_, "SecureDesktopMonitor");
  }
  std::shared_ptr<GpuCounterComponent> RequireGpuCounter() const {
    return Require(gpuCounter_, "PerformanceCounterManager");
  }

 private:
  template <class T>
  std::shared_ptr<T> Load(const std::shared_ptr<T>& member) const {
    std::lock_guard lk(componentsMutex_);
    return member;
  }
  template <class T>
  std::shared_ptr<T> Require(const std::shared_ptr<T>& member, const char* name) const {
    auto p = Load(member);
    if (!p) throw Uninitialized(name);
    return p;
  }
  // Takes the member out; the caller destroys the old value outside the lock.
  template <class T>
  std::shared_ptr<T> Take(std::shared_ptr<T>& member) {
    std::lock_guard lk(componentsMutex_);
    return std::exchange(member, nullptr);
  }
  // Replaces the member; the previous value is destroyed after the lock is released.
  template <class T, class U>
  void Replace(std::shared_ptr<T>& member, U&& value) {
    std::shared_ptr<T> next(std::forward<U>(value));
    auto old = Take(member);
    old.reset();
    std::lock_guard lk(componentsMutex_);
    member = std::move(next);
  }

  // Terminate's two halves: the components with threads, then the virtual display, UI
  // Automation and the cursor size.
  void StopComponents();
  void FinishTeardown();
  // A stopped component goes now, unless a thread was let go inside the client's code: then it
  // stays with the engine, which those threads keep until they have ended.
  template <class T>
  void Retire(std::shared_ptr<T> component) {
    if (component && client_code::LetGoRunning() > 0) retired_.push_back(std::move(component));
  }
  // Raises the progress code; false when the phase is to stop (PFFinalize let its thread go).
  bool RaiseAsyncEvent(const PaneforgeParams& params, int code);
  static bool LetGo();
  void InitThreadBody();
  void JoinInitThread(w32::steady_clock::time_point joinUntil = {});

  ComponentFactory factory_;
  mutable std::mutex componentsMutex_;

  // Members in the engine's declaration order; destroyed in reverse.
  std::shared_ptr<MessageManager> messageManager_;
  std::shared_ptr<WindowManagerComponent> windowManager_;
  std::shared_ptr<VirtualDisplayComponent> virtualDisplay_;
  std::shared_ptr<DisplayNotificationsComponent> windowsEventHandler_;
  std::shared_ptr<InputInjectorComponent> inputInjector_;
  std::shared_ptr<InputDispatchComponent> inputDispatch_;
  std::shared_ptr<InputRedirectionComponent> inputRedirection_;
  std::shared_ptr<PowerListenerComponent> powerListener_;
  std::shared_ptr<GpuCounterComponent> gpuCounter_;
  std::shared_ptr<DesktopMonitorComponent> secureDesktopMonitor_;
  std::shared_ptr<DesktopMonitorComponent> elevationMonitor_;
  const std::unique_ptr<DesktopStateComponent> desktopState_;
  std::mutex touchpadMutex_;
  std::unique_ptr<TouchpadGestureManager> touchpad_;  // under touchpadMutex_
  std::optional<std::u16string> productPath_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> initializing_{false};
  std::mutex initThreadMutex_;
  StoppableThread initThread_;
  bool firstPhaseDone_ = false;      // under initThreadMutex_; params_ is written before it
  bool secondPhaseStarted_ = false;  // under initThreadMutex_
  bool stopping_ = false;            // under initThreadMutex_
  bool tornDown_ = false;            // by PFFinalize, on its thread
  std::vector<std::shared_ptr<void>> retired_;  // by the teardown, on its thread
  std::string sessionName_;
  PaneforgeParams params_;
};

}  // namespace paneforge
