// The implementations this build of the plug-in has. A subsystem joins the
// engine's phases by filling its entry here.
#include "capture/capture_session.h"
#include "crash/crash_handler.h"
#include "paneforge/desktop_state.h"
#include "display_notifications/windows_event_handler.h"
#include "gpu/performance_counter.h"
#include "input/desktop_monitors.h"
#include "input/driver_proxy.h"
#include "input/input_dispatch_adaptor.h"
#include "input/input_injector.h"
#include "kernel/components.h"
#include "kernel/engine_host.h"
#include "plugin/crash_filter.h"
#include "power/device_state.h"
#include "virelith/support/product_process.h"
#include "virelith/support/text.h"
#include "virtual_display/display_factory.h"
#include "w32/dbghelp.h"
#include "windows/window_manager.h"

namespace paneforge {

ComponentFactory ProductComponents() {
  ComponentFactory f;
  f.findProductExecutablePath = [] { return FindProductExecutablePath(); };
  f.captureMetricsJson = [] { return CaptureMetricsJson(); };
  f.processCapturingInstances = [] { ProcessCapturingInstances(); };
  f.virtualDisplay = [](const std::string& deviceString, const VirtualDisplayParams& params) {
    return MakeVirtualDisplay(deviceString, params);
  };
  f.windowsEventHandler = [](EngineHost& engine) {
    return std::unique_ptr<DisplayNotificationsComponent>(std::make_unique<WindowsEventHandler>(engine));
  };
  f.windowManager = [](EngineHost& engine, bool monitorUnityWindowClass) {
    return std::unique_ptr<WindowManagerComponent>(
        std::make_unique<WindowManager>(MakeEngineHost(engine), monitorUnityWindowClass));
  };
  f.secureDesktopMonitor = [](EngineHost& engine) {
    return std::unique_ptr<DesktopMonitorComponent>(std::make_unique<SecureDesktopMonitor>(engine));
  };
  f.foregroundElevationMonitor = [](EngineHost& engine) {
    return std::unique_ptr<DesktopMonitorComponent>(std::make_unique<ForegroundElevationMonitor>(engine));
  };
  f.driverProxy = [](EngineHost& engine) {
    return std::shared_ptr<InputRedirectionComponent>(std::make_shared<DriverProxy>(engine));
  };
  f.inputDispatch = [](EngineHost& engine) {
    return std::unique_ptr<InputDispatchComponent>(std::make_unique<InputDispatchAdaptor>(engine));
  };
  f.inputInjector = [](EngineHost& engine, std::shared_ptr<InputRedirectionComponent> redirection) {
    return std::unique_ptr<InputInjectorComponent>(
        std::make_unique<InputInjector>(engine, std::dynamic_pointer_cast<DriverProxy>(redirection)));
  };
  f.deviceState = [](EngineHost& engine) {
    return std::unique_ptr<PowerListenerComponent>(std::make_unique<DeviceState>(engine));
  };
  f.gpuCounter = [](const std::u16string& object, const std::u16string& counter) {
    return std::unique_ptr<GpuCounterComponent>(
        std::make_unique<PerformanceCounterManager>(WideToUtf8(object), WideToUtf8(counter)));
  };
  f.initializeCrashHandler = [](const std::string& sessionName) { InitializeCrashHandler(sessionName); };
  f.installExceptionFilter = [] { w32::SetUnhandledExceptionFilter(&PluginExceptionFilter); };
  f.touchpadGestureManager = [] { return CreateTouchpadGestureManager(); };
  f.desktopState = [] { return MakeDesktopState(); };
  return f;
}

}  // namespace paneforge
