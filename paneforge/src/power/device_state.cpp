#include "power/device_state.h"

#include <chrono>
#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "crash/crash_handler.h"
#include "display_notifications/suppression.h"
#include "kernel/client_callback.h"
#include "kernel/engine_host.h"
#include "kernel/plugin_state.h"
#include "virelith/support/client_code.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/power.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "w32/window.h"

using namespace w32;

namespace paneforge {
namespace {

constexpr const char16_t* kClassName = u"PowerBroadcastListener";
constexpr auto kFailOpenAfter = std::chrono::seconds(15);
constexpr auto kUnlockWait = std::chrono::seconds(5);
// Listeners let go inside the client's callback whose window still has the class.
std::atomic<int> gClassKept{0};

const char* SettingName(const GUID& g) {
  if (g == GUID_CONSOLE_DISPLAY_STATE) return "GUID_CONSOLE_DISPLAY_STATE";
  if (g == GUID_SESSION_DISPLAY_STATUS) return "GUID_SESSION_DISPLAY_STATUS";
  return "?";
}

std::string LastErrorText() { return FormatNativeError(GetLastError()); }

// Clears `flag` 15 s later when nothing else did and nothing set it again meanwhile.
void StartFailOpenTimer(std::atomic<bool>& (*flag)(), const char* warning) {
  const std::uint64_t holds = SuppressionHolds(flag());
  detached::Start("Power fail-open timer", [flag, warning, holds](const StopToken& token) {
    if (!token.SleepFor(kFailOpenAfter)) return;
    // Two timers may wake together (a resume announced with two codes): only one clears and logs.
    if (FailOpenSuppression(flag(), holds)) vlog::warn("{}", warning);
  });
}

}  // namespace

DeviceState::DeviceState(EngineHost& engine) : engine(&engine) {}

DeviceState::~DeviceState() {
  if (listener.Running()) Finalize();
}

bool DeviceState::Loop() {
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  vlog::info("DeviceState::Loop creating hook thread");
  bool result = false;
  listener = StoppableThread([this, ready, &result] { ListenerBody(ready, &result); });
  vlog::info("DeviceState::Loop waiting for thread to report it completed creation");
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  started = result;
  vlog::info("DeviceState::Loop thread completed initialization. success={}", result);
  return result;
}

void DeviceState::ListenerBody(HANDLE ready, bool* result) {
  SetThreadDescription(GetCurrentThread(), u"Sleep Handler Thread");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DeviceState::WindowProc;
  wc.hInstance = ModuleInstance();
  wc.lpszClassName = kClassName;
  // Kept by a listener let go inside the client's callback whose window still lives: it serves.
  if (!RegisterClassExW(&wc) && !(GetLastError() == ERROR_CLASS_ALREADY_EXISTS && gClassKept.load() > 0)) {
    vlog::error("Failed to register window class. Error: {}", LastErrorText());
    SetEvent(ready);
    return;
  }
  HWND hwnd = CreateWindowExW(0, kClassName, u"Power Broadcast Listener", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ModuleInstance(), this);
  if (!hwnd) {
    vlog::error("Failed to create window. Error: {}", LastErrorText());
    SetEvent(ready);
    return;
  }
  window = hwnd;

  vlog::info("DeviceState registering power callbacks");
  std::vector<HPOWERNOTIFY> settings;
  for (const GUID* setting : {&GUID_CONSOLE_DISPLAY_STATE, &GUID_SESSION_DISPLAY_STATUS}) {
    if (HPOWERNOTIFY h = RegisterPowerSettingNotification(hwnd, setting, DEVICE_NOTIFY_WINDOW_HANDLE)) {
      settings.push_back(h);
    } else {
      vlog::error("Failed to register power setting notification. Error: {}", LastErrorText());
    }
  }
  HPOWERNOTIFY suspendResume = RegisterSuspendResumeNotification(hwnd, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (!suspendResume)
    vlog::error("Failed to register suspend/resume notification. Error: {}", LastErrorText());
  if (!WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_THIS_SESSION))
    vlog::error("Failed to register to WTS session notifications. Error: {}", LastErrorText());

  vlog::info("DeviceState setting event");
  *result = true;
  SetEvent(ready);
  vlog::info("DeviceState before message loop");

  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  vlog::info("DeviceState::Loop exited");
  if (suspendResume) UnregisterSuspendResumeNotification(suspendResume);
  for (HPOWERNOTIFY h : settings) UnregisterPowerSettingNotification(h);
  // Let go, its owner could not unregister the class while this thread's window lived.
  if (client_code::ThisThreadLetGo() && --gClassKept == 0) UnregisterClassW(kClassName, ModuleInstance());
}

void DeviceState::Finalize() {
  vlog::info("DeviceState::Finalize() entered");
  started = false;
  if (HWND hwnd = window.exchange(nullptr)) {
    vlog::info("Sending close message to the power handler messaging window");
    // Posted, not sent: a listener inside the client's suspend or resume callback would hold a
    // sent close until the callback returned.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    WTSUnRegisterSessionNotification(hwnd);
  }
  vlog::info("Waiting for power hooks thread");
  // Inside the client's callback it is let go and ends once the callback returns; the engine keeps
  // this object until then, and the class stays registered for its window.
  ++gClassKept;  // before the thread may end and count itself out
  if (!listener.JoinOrLetGo()) return;
  --gClassKept;
  if (!UnregisterClassW(kClassName, ModuleInstance()))
    vlog::error("Failed to unregister DeviceState  window class. {}", LastErrorText());
}

void DeviceState::Send(std::int32_t kind) {
  if (auto messages = engine->GetMessageManager()) messages->Send(Message{kind, -1, 0});
}

LRESULT DeviceState::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  vlog::info("Got message {}", message);
  auto* self = reinterpret_cast<DeviceState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_CREATE: {
      vlog::info("Got message WM_CREATE {} {}", wParam, lParam);
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return 0;
    }
    case WM_DESTROY:
      vlog::info("Got message WM_DESTROY {} {}", wParam, lParam);
      PostQuitMessage(0);
      return 0;
    case WM_TIMECHANGE:
      vlog::info("Got message WM_TIMECHANGE {} {}", wParam, lParam);
      if (!self) {
        vlog::error("Null ptr in PowerEventCallback");
        return DefWindowProcW(hwnd, message, wParam, lParam);
      }
      vlog::info("Clock change");
      self->Send(PF_MSG_SYSTEM_TIME_CHANGED);
      return 0;
    case WM_DISPLAYCHANGE:
      vlog::info("Got message WM_DISPLAYCHANGE {} {}", wParam, lParam);
      if (self) {
        vlog::info("Display topology changed — refreshing VD rect");
        if (auto vd = self->engine->GetVirtualDisplay()) vd->RefreshMonitorRect();
      }
      return 0;
    case WM_POWERBROADCAST:
      vlog::info("Got message WM_POWERBROADCAST {} {} {}", wParam, reinterpret_cast<const void*>(self), lParam);
      if (!self) {
        vlog::error("Null ptr in PowerEventCallback");
        return DefWindowProcW(hwnd, message, wParam, lParam);
      }
      self->OnPowerBroadcast(wParam, lParam);
      return 0;
    case WM_WTSSESSION_CHANGE:
      vlog::info("WM_WTSSESSION_CHANGE value {}", wParam);
      if (self) self->OnSessionChange(wParam);
      return 0;
    default:
      vlog::info("Got message {} {}", message, wParam);
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void DeviceState::OnPowerBroadcast(WPARAM event, LPARAM lParam) {
  switch (event) {
    case PBT_APMSUSPEND:
      vlog::info("System is suspending...");
      Suspending();
      return;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMESTANDBY:
    case PBT_APMRESUMEAUTOMATIC:
      vlog::info("System has resumed from suspension: {}", event);
      Resuming();
      return;
    case PBT_POWERSETTINGCHANGE: {
      const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
      if (!setting) return;
      const char* name = SettingName(setting->PowerSetting);
      if (setting->DataLength != sizeof(DWORD)) {
        vlog::info("Received display state change event ({}) with invalid data length: {}", name,
                     setting->DataLength);
        return;
      }
      DWORD value = 0;
      std::memcpy(&value, setting->Data, sizeof value);
      switch (value) {
        case 0:
          vlog::info("Received display state change event ({}): Display is off", name);
          DisplayOff();
          break;
        case 1:
          vlog::info("Received display state change event ({}): Display is on", name);
          vlog::info("Display state change: ON");
          StartFailOpenTimer(&DisplayOffSuppression,
                             "Display-off suppression still set 15s after display-on — fail-open clearing it");
          Send(PF_MSG_DISPLAY_ON);
          break;
        case 2:
          vlog::info("Received display state change event ({}): Display is dim", name);
          vlog::info("Display state change: DIM");
          Send(PF_MSG_DISPLAY_DIMMED);
          break;
        default:
          vlog::info("Received display state change event ({}): Display state is unknown", name);
          break;
      }
      return;
    }
    default:
      vlog::info("Received power event: {}", event);
      return;
  }
}

void DeviceState::OnSessionChange(WPARAM event) {
  if (event == WTS_SESSION_LOCK) {
    vlog::info("Lock screen identified");
    Send(PF_MSG_WORKSTATION_LOCKED);
    if (auto input = engine->GetInputDispatch()) {
      vlog::info("InputDispatchAdaptor: unhookInput");
      input->StopGlobalHooksThread();
    }
  } else if (event == WTS_SESSION_UNLOCK) {
    UnlockScreen();
  }
}

void DeviceState::Suspending() {
  vlog::info("Suspending");
  try {
    auto input = engine->GetInputDispatch();
    if (!input) throw std::runtime_error("InputDispatchAdaptor is uninitialized");
    input->SetPassthrough(true);
  } catch (const std::exception& e) {
    vlog::warn("[DeviceState::Suspending] could not set passthrough: {}", e.what());
  }
  ArmSuppression(SuspendSuppression());
  if (GetClientCallbacks().powerSuspend.IsSet()) {
    vlog::info("Calling suspend callback");
    GetClientCallbacks().powerSuspend.Invoke();
    vlog::info("Suspend callback returned");
  }
  Send(PF_MSG_SYSTEM_SUSPENDING);
}

void DeviceState::Resuming() {
  vlog::info("Resuming");
  if (GetClientCallbacks().powerResume.IsSet()) {
    vlog::info("Calling resume callback");
    GetClientCallbacks().powerResume.Invoke();
    vlog::info("Resume callback returned");
  }
  StartFailOpenTimer(&SuspendSuppression, "Suspend suppression still set 15s after resume — fail-open clearing it");
  Send(PF_MSG_SYSTEM_RESUMED);
}

void DeviceState::DisplayOff() {
  vlog::info("Display state changeL OFF");
  try {
    auto input = engine->GetInputDispatch();
    if (!input) throw std::runtime_error("InputDispatchAdaptor is uninitialized");
    input->SetPassthrough(true);
  } catch (const std::exception& e) {
    vlog::warn("[DeviceState::DisplayOff] could not set passthrough: {}", e.what());
  }
  ArmSuppression(DisplayOffSuppression());
  Send(PF_MSG_DISPLAY_OFF);
}

void DeviceState::UnlockScreen() {
  vlog::info("Lock screen closed");
  Send(PF_MSG_WORKSTATION_UNLOCKED);
  try {
    w32::this_thread::sleep_for(kUnlockWait);
    while (ShowCursor(TRUE) < 0) {
    }
    mouse_event(MOUSEEVENTF_MOVE, 0, 10, 10, 0);
    if (auto input = engine->GetInputDispatch()) {
      vlog::info("InputDispatchAdaptor: hookInput");
      input->StartGlobalHooksThread();
    }
  } catch (const std::exception& e) {
    vlog::error("Exception in UnlockScreen thread: {}", e.what());
  } catch (...) {
    vlog::error("Unknown exception in UnlockScreen thread");
  }
}

}  // namespace paneforge
