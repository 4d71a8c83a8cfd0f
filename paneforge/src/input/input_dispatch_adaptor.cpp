#include "input/input_dispatch_adaptor.h"

#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "input/message_loop.h"
#include "virelith/support/client_code.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr const char16_t* kHooksClass = u"GlobalHooksMessages";
constexpr const char16_t* kRawClass = u"RawInputListenerClass";

// The one working adaptor of the process and its dispatcher, for the hook and window procedures.
std::atomic<InputDispatchAdaptor*> gAdaptor{nullptr};
std::atomic<InputDispatcher*> gDispatcher{nullptr};

HINSTANCE ModuleInstance() { return reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr)); }

// Threads let go inside the client's callback that still have a window of the hooks class; the
// class stays registered for them, and a next start uses it.
std::atomic<int> gHooksClassKept{0};
// The window registered for the process's raw mouse input: a raw-input thread let go ends after
// the next adaptor's has registered its own, and takes away only its own registration.
std::atomic<HWND> gRawRegistered{nullptr};

// Closes the window and waits until its thread has destroyed it, but not while that thread runs
// the client's code: the close is posted, since a sent one would wait for the callback to return.
void CloseWindowOf(std::atomic<HWND>& window, const StoppableThread& thread) {
  HWND hwnd = window.load();
  if (!hwnd) return;
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  while (IsWindow(hwnd) && thread.Running() && !thread.Finished() && !thread.InClientCode())
    std::this_thread::yield();
}

}  // namespace

InputDispatchAdaptor::InputDispatchAdaptor(EngineHost& engine) : engine_(engine) {}

InputDispatchAdaptor::~InputDispatchAdaptor() {
  if (!shutDown_) Shutdown();
}

void InputDispatchAdaptor::Shutdown() {
  vlog::info("InputDispatchAdaptor::~InputDispatchAdaptor() entered");
  shutDown_ = true;
  try {
    Finalize();
  } catch (...) {
    vlog::error("crash in ~InputDispatchAdaptor");
  }
}

bool InputDispatchAdaptor::Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation,
                                      PFInputCallback mouseCallback, PFInputCallback keyCallback) {
  return Initialize(static_cast<int>(mouseMoveAggregation), static_cast<int>(scrollAggregation),
                    MouseCallbackOf(mouseCallback), KeyCallbackOf(keyCallback));
}

bool InputDispatchAdaptor::Initialize(int mouseMoveAggregation, int scrollAggregation, MouseCallback mouse,
                                      KeyCallback key) {
  vlog::info(
      "InputDispatchAdaptor::Initialize(mouseMoveAggregation={}, scrollAggregation={}, deployKbHandler={}) entered",
      mouseMoveAggregation, scrollAggregation, static_cast<bool>(key));
  if (initialized_) {
    vlog::warn("InputDispatchAdaptor already initialized");
    return false;
  }
  deployKbHandler_ = static_cast<bool>(key);
  vlog::info("Creating input dispatcher");
  dispatcher_ = std::make_unique<InputDispatcher>();
  if (!dispatcher_->Initialize(mouseMoveAggregation, scrollAggregation, std::move(key), std::move(mouse))) {
    vlog::error("Failed to initialize InputDispatcher");
    return false;
  }
  gAdaptor = this;
  gDispatcher = dispatcher_.get();
  vlog::info("Starting threaded hooks");
  if (!StartGlobalHooksThread()) {
    vlog::error("Failed to start hook thread");
    return false;
  }
  vlog::info("Starting raw input thread");
  initialized_ = StartRawInputThread();
  vlog::info("Initialize returning {}", initialized_);
  return initialized_;
}

void InputDispatchAdaptor::SetPassthrough(bool passthrough) {
  vlog::info("[InputDispatchAdaptor::SetPassthrough] Setting input passthrough mode to {}", passthrough);
  passthrough_.store(passthrough);
}

bool InputDispatchAdaptor::StartWithHandshake(StoppableThread& thread, const char16_t* name,
                                              void (InputDispatchAdaptor::*body)(HANDLE, bool*)) {
  // An earlier start that failed left its ended thread behind.
  thread.Join();
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto success = std::make_shared<bool>(false);
  thread = StoppableThread([this, ready, success, name, body] {
    SetThreadDescription(GetCurrentThread(), name);
    try {
      (this->*body)(ready, success.get());
    } catch (const std::exception& e) {
      vlog::error("{} failed: {}", WideToUtf8(name), e.what());
      SetEvent(ready);
    } catch (...) {
      vlog::error("{} failed", WideToUtf8(name));
      SetEvent(ready);
    }
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  return *success;
}

bool InputDispatchAdaptor::StartGlobalHooksThread() {
  vlog::info("InputDispatchAdaptor::StartGlobalHooksThread entered");
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (hooksRunning_.load()) return true;  // already running: leave it so
  vlog::info("InputDispatchAdaptor::StartGlobalHooksThread creating mouse hook thread");
  vlog::info("InputDispatchAdaptor::StartGlobalHooksThread waiting for thread to report it completed creation");
  bool ok = StartWithHandshake(hooksThread_, u"Global Hooks Thread", &InputDispatchAdaptor::GlobalHooksLoop);
  hooksRunning_ = ok;
  vlog::info("InputDispatchAdaptor::StartGlobalHooksThread thread completed initialization. success={}", ok);
  return ok;
}

void InputDispatchAdaptor::GlobalHooksLoop(HANDLE ready, bool* success) {
  vlog::info("GlobalHooksLoop entered");
  auto fail = [&] { SetEvent(ready); };
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &InputDispatchAdaptor::HooksWndProc;
  wc.hInstance = ModuleInstance();
  wc.lpszClassName = kHooksClass;
  if (!RegisterClassExW(&wc) && !(GetLastError() == ERROR_CLASS_ALREADY_EXISTS && gHooksClassKept.load() > 0)) {
    vlog::error("Failed to register MouseMessages window class. {}", FormatNativeError(GetLastError()));
    return fail();
  }
  hooksClassRegistered_ = true;
  HWND window = CreateWindowExW(0, kHooksClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ModuleInstance(), this);
  if (!window) {
    vlog::error("Failed to create global hooks message window. {}", FormatNativeError(GetLastError()));
    return fail();
  }
  hooksWindow_ = window;
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, &InputDispatchAdaptor::MouseHook, ModuleInstance(), 0);
  if (!mouse) {
    vlog::error("Failed to set mouse hook. {}", FormatNativeError(GetLastError()));
    return fail();
  }
  mouseHook_ = mouse;
  vlog::info("[InputDispatchAdaptor::GlobalHooksLoop] {} keyboard handler", deployKbHandler_ ? "Deploying" : "Not deploying");
  if (deployKbHandler_) {
    HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, &InputDispatchAdaptor::KeyboardHook, ModuleInstance(), 0);
    if (!keyboard) {
      vlog::error("Failed to set keyboard hook. {}", FormatNativeError(GetLastError()));
      return fail();
    }
    keyboardHook_ = keyboard;
  }
  vlog::info("Setting event");
  *success = true;
  SetEvent(ready);
  vlog::info("GlobalHooksLoop before message loop");
  RunMessageLoop();
  vlog::info("InputDispatchAdaptor::GlobalHooksLoop exited");
  // Let go, its owner could not unregister the class while this thread's window lived.
  if (client_code::ThisThreadLetGo() && --gHooksClassKept == 0) UnregisterClassW(kHooksClass, ModuleInstance());
}

LRESULT InputDispatchAdaptor::HooksWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    if (auto r = HandleWindowLifecycle(hwnd, msg, lParam,
                                       "WM_CLOSE received by the global hooks message handling window proc",
                                       "WM_DESTROY received by the global hooks message window proc"))
      return *r;
  } catch (...) {
    vlog::error("[InputDispatchAdaptor] global hooks window procedure failed");
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void InputDispatchAdaptor::StopGlobalHooksThread() {
  vlog::info("InputDispatchAdaptor::StopGlobalHooksThread() entered");
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (hooksWindow_.load()) {
    vlog::info("Sending close message to the global hooks messaging window");
    CloseWindowOf(hooksWindow_, hooksThread_);
  }
  vlog::info("Waiting for global hooks thread");
  // Inside the client's key callback it is let go: its hooks go now, its window and class once it
  // has ended.
  const bool classKept = hooksClassRegistered_.load();
  if (classKept) ++gHooksClassKept;  // before the thread may end and count itself out
  const bool joined = hooksThread_.JoinOrLetGo();
  if (!joined) threadLetGo_ = true;
  else if (classKept) --gHooksClassKept;
  hooksWindow_ = nullptr;
  hooksRunning_ = false;
  if (HHOOK h = mouseHook_.exchange(nullptr)) UnhookWindowsHookEx(h);
  if (HHOOK h = keyboardHook_.exchange(nullptr)) UnhookWindowsHookEx(h);
  if (hooksClassRegistered_.exchange(false) && joined && !UnregisterClassW(kHooksClass, ModuleInstance()))
    vlog::error("Failed to unregister MouseMessages window class. {}", FormatNativeError(GetLastError()));
  vlog::info("Done with threaded hooks");
}

bool InputDispatchAdaptor::StartRawInputThread() {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  vlog::info("InputDispatchAdaptor::StartRawInputThread creating raw input thread");
  vlog::info(
      "InputDispatchAdaptor::StartRawInputThread raw input thread created. waiting for it to complete initializing");
  bool ok = StartWithHandshake(rawThread_, u"Input Dispatcher Thread", &InputDispatchAdaptor::RawInputMessageLoop);
  vlog::info("InputDispatchAdaptor::StartRawInputThread raw input thread completed initialization. success={}", ok);
  return ok;
}

void InputDispatchAdaptor::RawInputMessageLoop(HANDLE ready, bool* success) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &InputDispatchAdaptor::RawInputWndProc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  wc.lpszClassName = kRawClass;
  RegisterClassExW(&wc);  // kept from an earlier adaptor of this process
  vlog::info("InputDispatcherRawInputDispatcher::RawInputMessageLoop entered");
  HWND window = CreateWindowExW(0, kRawClass, u"Raw Input Listener", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, wc.hInstance, this);
  if (!window) {
    vlog::error("Failed to create window!");
    SetEvent(ready);
    return;
  }
  rawWindow_ = window;
  vlog::warn("Registering only the mouse on raw input");
  RAWINPUTDEVICE device{0x01, 0x02, RIDEV_INPUTSINK, window};
  if (!RegisterRawInputDevices(&device, 1, sizeof device)) {
    vlog::error("Failed to register raw input devices!");
    SetEvent(ready);
    return;
  }
  gRawRegistered = window;
  *success = true;
  SetEvent(ready);
  vlog::info("InputDispatchAdaptor::RawInputMessageLoop before message loop");
  RunMessageLoop();
  HWND own = window;
  if (gRawRegistered.compare_exchange_strong(own, nullptr)) {
    RAWINPUTDEVICE remove{0x01, 0x02, RIDEV_REMOVE, nullptr};
    if (!RegisterRawInputDevices(&remove, 1, sizeof remove))
      vlog::error("Failed to unregister raw input devices. {}", FormatNativeError(GetLastError()));
  }
  rawWindow_ = nullptr;
  vlog::info("InputDispatcherRawInputDispatcher::RawInputMessageLoop exited");
}

LRESULT InputDispatchAdaptor::RawInputWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    if (auto r = HandleWindowLifecycle(hwnd, msg, lParam, "WM_CLOSE received by the raw input window proc",
                                       "WM_DESTROY received by the raw input window proc"))
      return *r;
    switch (msg) {
      case WM_INPUT: {
        auto* adaptor = gAdaptor.load();
        if (!adaptor) break;
        UINT size = 0;
        GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER));
        auto& buffer = adaptor->rawBuffer_;
        if (buffer.size() != size) buffer.resize(size);
        UINT read = GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, buffer.data(), &size,
                                    sizeof(RAWINPUTHEADER));
        if (read != size) {
          vlog::error("GetRawInputData returned incorrect size. Expected: {}, actual: {}", size, read);
          return 0;
        }
        RAWINPUTHEADER header{};
        if (size >= sizeof header) std::memcpy(&header, buffer.data(), sizeof header);
        if (header.dwType == RIM_TYPEMOUSE && size >= sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE)) {
          RAWMOUSE mouse;
          std::memcpy(&mouse, buffer.data() + offsetof(RAWINPUT, data), sizeof mouse);
          if (mouse.ulExtraInformation == kInjectedInputMarker) return 0;
          if (auto* dispatcher = gDispatcher.load()) dispatcher->OnMouseEvent(mouse);
        }
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    vlog::error("[InputDispatchAdaptor::RawInputWndProc] {}", e.what());
  } catch (...) {
    vlog::error("[InputDispatchAdaptor::RawInputWndProc] unknown error");
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT InputDispatchAdaptor::KeyboardHook(int code, WPARAM wParam, LPARAM lParam) {
  try {
    auto* adaptor = gAdaptor.load();
    if (adaptor && adaptor->passthrough_.load()) return CallNextHookEx(nullptr, code, wParam, lParam);
    auto* event = reinterpret_cast<KBDLLHOOKSTRUCT*>(lParam);
    if (code < 0 || !event) {
      vlog::error("[InputDispatchAdaptor::KeyboardHook] Got error code in Keyboard hook: {}", code);
      return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    // AltGr sends a left-Ctrl press of its own first; Windows needs it, the client does not.
    bool altGrCtrl = event->vkCode == VK_LCONTROL && event->scanCode == 0x21D;
    if (altGrCtrl || event->dwExtraInfo == kInjectedInputMarker) return CallNextHookEx(nullptr, code, wParam, lParam);
    auto* dispatcher = gDispatcher.load();
    bool down = wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN;
    if (dispatcher && dispatcher->OnKeyEvent(*event, down)) return 1;
  } catch (const std::exception& e) {
    vlog::error("[InputDispatchAdaptor::KeyboardHook] {}", e.what());
  } catch (...) {
    vlog::error("[InputDispatchAdaptor::KeyboardHook] unknown error");
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT InputDispatchAdaptor::MouseHook(int code, WPARAM wParam, LPARAM lParam) {
  try {
    auto* adaptor = gAdaptor.load();
    if (adaptor && adaptor->passthrough_.load()) return CallNextHookEx(nullptr, code, wParam, lParam);
    auto* event = reinterpret_cast<MSLLHOOKSTRUCT*>(lParam);
    if (code < 0 || !event) {
      vlog::error("Got error code in mouse hook: {}", code);
      return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    if (event->dwExtraInfo == kInjectedInputMarker) {
      vlog::debug("Sending synthetic mouse to next hook");
      return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    auto* dispatcher = gDispatcher.load();
    if (dispatcher && dispatcher->HasMouseCallback()) return 1;
  } catch (...) {
    vlog::error("[InputDispatchAdaptor::MouseHook] unknown error");
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void InputDispatchAdaptor::Finalize() {
  vlog::info("InputDispatcherAdaptor::Finalize() entered");
  StopGlobalHooksThread();
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    if (rawWindow_.load()) {
      vlog::info("Sending WM_CLOSE message to the raw input thread");
      CloseWindowOf(rawWindow_, rawThread_);
    }
    vlog::info("Waiting to join the raw input thread");
    if (!rawThread_.JoinOrLetGo()) threadLetGo_ = true;
  }
  vlog::info("Destroying the InputDispatcher instance");
  InputDispatchAdaptor* self = this;
  if (gAdaptor.compare_exchange_strong(self, nullptr)) gDispatcher = nullptr;
  // A thread let go returns from the client's callback into the dispatcher: it stays with this
  // adaptor, which the engine keeps until that thread has ended.
  if (!threadLetGo_) dispatcher_.reset();
  initialized_ = false;
}

}  // namespace paneforge
