// The components the engine creates, reaches and destroys, seen through the
// operations the engine itself calls, and the factory through which it makes
// them. The product's factory (ProductComponents) names the implementations
// this build has; tests hand the engine their own factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/window_events.h"
#include "paneforge/desktop_state.h"
#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "paneforge/virtual_display.h"
#include "w32/types.h"

namespace paneforge {

class EngineHost;
class Window;
class WindowManagerComponent;

class DisplayNotificationsComponent {  // WindowsEventHandler
 public:
  virtual ~DisplayNotificationsComponent() = default;
  virtual bool Initialize() = 0;
  // A reload held back while the secure desktop had input, and its release.
  virtual bool ReloadDeferred() const = 0;
  virtual void AllowReloadAndReapply() = 0;
  // Stops listening for display-device arrivals and removals.
  virtual bool Unregister() { return false; }
};

class DesktopMonitorComponent {  // SecureDesktopMonitor, ForegroundElevationMonitor
 public:
  virtual ~DesktopMonitorComponent() = default;  // finalises the monitor
  virtual bool Initialize() = 0;
  // The secure desktop has input / an elevated window has the focus; any thread.
  virtual bool IsActive() const = 0;
  virtual bool Finalize() = 0;
  // What the destructor does before freeing, ahead of it: the engine keeps a monitor whose thread
  // it let go inside the client's code until that thread has ended.
  virtual void Shutdown() {}
};

// The session-layout restore and dump of a window manager, subscribed to its events.
class WindowLayoutComponent {  // WindowLayoutManager
 public:
  virtual ~WindowLayoutComponent() = default;  // unsubscribes, then stops the dump thread
  // Takes the verification switch and subscribes to WindowsUpdated and ManipulationPassDone.
  virtual void Initialize(bool verifyLayout) = 0;
  virtual void Unsubscribe() = 0;
  // Asks the dump thread to end and joins it. Called from the dump thread itself it throws
  // std::system_error (resource_deadlock_would_occur).
  virtual void StopLayoutDumpThread() = 0;
  // While set the dump thread skips its writes.
  virtual void SetSuppressDump(bool suppress) = 0;
  virtual bool SuppressDump() const = 0;
  virtual bool VerifyLayout() const = 0;
  virtual bool Restored() const = 0;
  virtual bool DumpThreadRunning() = 0;
};

// The layout manager of `owner`, which a window manager makes in its Initialize.
std::unique_ptr<WindowLayoutComponent> MakeWindowLayoutManager(WindowManagerComponent* owner);

class WindowManagerComponent {  // WindowManager
 public:
  virtual ~WindowManagerComponent() = default;  // stops its threads
  virtual void Initialize(const std::u16string& dataFolder, bool includeOwnProcessWindows, bool verifyLayout,
                          bool noInputDriver) = 0;
  virtual void StartWindowHandleListThread() = 0;
  // Stops its threads and joins them, letting go one inside the client's code; later starts are
  // refused. The engine calls it on its own thread before letting the manager go, since the last
  // holder may be one of those threads. What those threads read stays until the destructor.
  virtual void Finalize() {}
  // Under the window-list lock: copies the fresh icons of capturable windows
  // into the client's icon textures (render thread).
  virtual void CopyUploadedIcons() = 0;
  virtual nlohmann::json WindowsToJson() = 0;

  // What the exports and the input injector look up; a manager without windows answers null,
  // -1 or nothing.
  virtual std::shared_ptr<Window> GetWindow(std::int32_t id) { return nullptr; }
  virtual std::shared_ptr<Window> GetWindowFromPoint(w32::POINT point) { return nullptr; }
  virtual std::shared_ptr<Window> WindowUnderCursor() { return nullptr; }
  virtual std::shared_ptr<Window> GetRealDesktop() { return nullptr; }
  virtual std::shared_ptr<Window> GetVirelithDisplayDesktop() { return nullptr; }
  virtual std::shared_ptr<Window> GetPrimaryDesktop() { return nullptr; }
  virtual void ForEachWindow(const std::function<void(const std::shared_ptr<Window>&)>& fn) {}
  // The desktop app's window, -1 while it has none.
  virtual std::int32_t DesktopAppWindowId() const { return -1; }
  virtual void RequestCaptureIcon(std::int32_t id) {}
  virtual void SpreadWindows(bool useCachedRects) {}
  // The session-layout restore and dump; null when the manager has none.
  virtual WindowLayoutComponent* LayoutManager() { return nullptr; }

  // The manager's events, fired by it and its parts (a manager without windows fires none).
  EventSlot& Event(WindowEvent e) { return events_[static_cast<int>(e)]; }

 private:
  EventSlot events_[kWindowEventCount];
};

class InputRedirectionComponent {  // IQvInputRedirection (DriverProxy)
 public:
  virtual ~InputRedirectionComponent() = default;
  virtual bool Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation,
                          PFInputCallback keyCallback, PFInputCallback mouseCallback) = 0;
};

class InputDispatchComponent {  // InputDispatchAdaptor
 public:
  virtual ~InputDispatchComponent() = default;  // finalises hooks and raw input
  // keyCallback is null when no keyboard hook is wanted. The callbacks are the client's
  // void(AcquiredMouseEvent) and void(AcquiredKeyEvent).
  virtual bool Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation,
                          PFInputCallback mouseCallback, PFInputCallback keyCallback) = 0;
  // Passthrough lets all hooked input through to Windows; any thread.
  virtual void SetPassthrough(bool passthrough) = 0;
  virtual bool IsPassthrough() const = 0;
  // Removes the hooks with their thread (raw input and passthrough stay), and installs them again.
  virtual void StopGlobalHooksThread() = 0;
  virtual bool StartGlobalHooksThread() = 0;
  // What the destructor does before freeing (hooks and raw input finalised), ahead of it: the
  // engine keeps an adaptor whose thread it let go inside the client's code until that thread has
  // ended.
  virtual void Shutdown() {}
};

class InputInjectorComponent {  // InputInjector
 public:
  virtual ~InputInjectorComponent() = default;
  virtual bool InjectKey(InjectKeyEvent* event, bool mark) = 0;
  virtual bool InjectMouse(InjectMouseEvent* event) = 0;
  // The remembered key target (the window of the last focus or button click).
  virtual void SetTargetWindowId(std::int32_t id) = 0;
};

class PowerListenerComponent {  // DeviceState
 public:
  virtual ~PowerListenerComponent() = default;
  virtual bool Loop() = 0;
  virtual void Finalize() = 0;
};

class GpuCounterComponent {  // PerformanceCounterManager
 public:
  virtual ~GpuCounterComponent() = default;
  virtual bool Initialize() = 0;
  virtual void CloseQuery() = 0;
  virtual void SetReady(bool ready) = 0;
  virtual bool IsReady() const { return false; }
  // The summed GPU utilisation in percent, at most one fresh sample per 200 ms.
  virtual bool TryGetValue(double& value) { return false; }
};

// How the engine makes its components and reaches the services of the
// subsystems around it. An empty entry means this build has no such
// implementation: the component stays empty and whoever needs it reports
// "<Name> is uninitialized"; an empty service is skipped.
struct ComponentFactory {
  std::function<std::unique_ptr<VirtualDisplayComponent>(const std::string& deviceString,
                                                         const VirtualDisplayParams& params)>
      virtualDisplay;
  std::function<std::unique_ptr<DisplayNotificationsComponent>(EngineHost&)> windowsEventHandler;
  std::function<std::unique_ptr<DesktopMonitorComponent>(EngineHost&)> secureDesktopMonitor;
  std::function<std::unique_ptr<DesktopMonitorComponent>(EngineHost&)> foregroundElevationMonitor;
  std::function<std::unique_ptr<WindowManagerComponent>(EngineHost&, bool monitorUnityWindowClass)> windowManager;
  std::function<std::shared_ptr<InputRedirectionComponent>(EngineHost&)> driverProxy;
  std::function<std::unique_ptr<InputDispatchComponent>(EngineHost&)> inputDispatch;
  std::function<std::unique_ptr<InputInjectorComponent>(EngineHost&, std::shared_ptr<InputRedirectionComponent>)>
      inputInjector;
  std::function<std::unique_ptr<PowerListenerComponent>(EngineHost&)> deviceState;
  std::function<std::unique_ptr<GpuCounterComponent>(const std::u16string& object, const std::u16string& counter)>
      gpuCounter;
  // The one gesture pipeline, made on the first StartTouchpadGestureListener.
  std::function<std::unique_ptr<TouchpadGestureManager>()> touchpadGestureManager;
  // Brightness, cursor size, the window-restore setting, touchpad gestures and layouts; made with
  // the engine and kept for its life (the exports that need no engine make their own).
  std::function<std::unique_ptr<DesktopStateComponent>()> desktopState;

  // Services of the neighbouring subsystems.
  std::function<void(const std::string& sessionName)> initializeCrashHandler;
  std::function<void()> installExceptionFilter;
  std::function<std::optional<std::u16string>()> findProductExecutablePath;
  std::function<void()> logVirtualDisplayPaths;  // teardown diagnostic: is the VD among the active paths
  std::function<nlohmann::json()> displaysJson;
  std::function<nlohmann::json()> captureMetricsJson;
  std::function<void()> processCapturingInstances;  // the per-frame copy pass
};

// The factory of this build.
ComponentFactory ProductComponents();

// The factory's desktop state; without one, a desktop state whose every operation fails with its
// own warning (and leaves the cursor alone).
inline std::unique_ptr<DesktopStateComponent> MakeDesktopStateOf(const ComponentFactory& factory) {
  return factory.desktopState ? factory.desktopState() : MakeDesktopState(DesktopStateServices{});
}

}  // namespace paneforge
