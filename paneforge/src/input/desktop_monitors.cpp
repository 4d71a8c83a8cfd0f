#include "input/desktop_monitors.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "input/message_loop.h"
#include "kernel/message_manager.h"
#include "kernel/engine_host.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "windows/window_helpers.h"

namespace paneforge {

using namespace w32;

namespace {

// The monitor of the calling monitor thread, for its WinEvent callback.
thread_local DesktopMonitorBase* s_instance = nullptr;

const std::vector<std::int32_t>& kRecentreDelaysMs = *new std::vector<std::int32_t>{100, 300, 700};

const char* YesNoUnknown(const ElevationState& s) { return !s.known ? "unknown" : (s.elevated ? "yes" : "no"); }

}  // namespace

bool InputDesktopIsSecure(DWORD* error) {
  if (error) *error = 0;
  HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_ENUMERATE);
  if (desktop) {
    CloseDesktop(desktop);
    return false;
  }
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) return true;
  if (error) *error = code;
  return false;
}

// ---- Shared thread, hook and teardown ----

bool DesktopMonitorBase::StartMonitorThread() {
  vlog::info("{}StartMonitorThread] Creating monitor thread", texts_.prefix);
  // A start that failed before left its ended thread.
  thread_.Join();
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto result = std::make_shared<bool>(false);
  thread_ = StoppableThread([this, ready, result] {
    SetThreadDescription(GetCurrentThread(), texts_.threadName);
    try {
      MonitorThread(ready, result.get());
    } catch (...) {
      vlog::error("{}MonitorThread] failed", texts_.prefix);
      SetEvent(ready);
    }
  });
  vlog::info("{}", texts_.waiting);
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  vlog::info(fmt::runtime(texts_.completed), *result);
  return *result;
}

void DesktopMonitorBase::MonitorThread(HANDLE ready, bool* result) {
  s_instance = this;
  threadId_ = GetCurrentThreadId();
  vlog::info(fmt::runtime(texts_.started), GetCurrentThreadId());
  HWINEVENTHOOK hook = SetWinEventHook(event_, event_, nullptr, callback_, 0, 0, WINEVENT_OUTOFCONTEXT);
  if (!hook) {
    DWORD error = GetLastError();
    SetEvent(ready);
    vlog::error(fmt::runtime(texts_.hookFailed), FormatNativeError(error));
    threadId_ = 0;
    return;
  }
  hook_ = hook;
  *result = true;
  SetEvent(ready);
  RunMessageLoop();
  vlog::info(fmt::runtime(texts_.exited), GetCurrentThreadId());
  threadId_ = 0;
}

bool DesktopMonitorBase::FinalizeMonitor() {
  vlog::info("{}Finalize] called", texts_.prefix);
  HWINEVENTHOOK hook = hook_.load();
  if (!hook) {
    vlog::warn("{}Finalize] Instance already finalized", texts_.prefix);
    return false;
  }
  if (DWORD tid = threadId_.load()) {
    vlog::info("{}Finalize] Posting WM_QUIT", texts_.prefix);
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
  }
  vlog::info("{}Finalize] Waiting to join the thread", texts_.prefix);
  // Inside the client's message callback it is let go and ends once the callback returns; the
  // engine keeps this monitor until then.
  thread_.JoinOrLetGo();
  vlog::info("{}Finalize] Unhooking", texts_.prefix);
  if (!UnhookWinEvent(hook)) vlog::error("{}", texts_.unhookFailed);
  hook_ = nullptr;
  return true;
}

void DesktopMonitorBase::Shutdown() {
  if (shutDown_.exchange(true)) return;
  if (Finalize())
    vlog::info("{}", texts_.dtorOk);
  else
    vlog::warn("{}", texts_.dtorFailed);
  thread_.JoinOrLetGo();
}

void DesktopMonitorBase::EnablePassthrough(const char* warning) {
  try {
    auto dispatch = engine_.GetInputDispatch();
    if (!dispatch) throw std::runtime_error("InputDispatchAdaptor is uninitialized");
    dispatch->SetPassthrough(true);
  } catch (const std::exception& e) {
    vlog::warn(fmt::runtime(warning), e.what());
  }
}

void DesktopMonitorBase::SendMessage(std::int32_t kind) {
  auto messages = engine_.GetMessageManager();
  if (!messages) {
    vlog::error("Message {} failed. MessageManager is uninitialized", kind);
    return;
  }
  messages->Send(Message{kind, -1, 0});
}

// ---- Secure desktop ----

namespace {
const DesktopMonitorBase::Texts& SecureTexts() {
  static const DesktopMonitorBase::Texts t{
      "[SecureDesktopMonitor::",
      "[SecureDesktopMonitor::StartMonitorThread] Monitor thread created. Waiting for it to complete initializing",
      "[SecureDesktopMonitor::StartMonitorThread] Monitor thread completed initialization. Success={}",
      u"Secure Desktop Thread",
      "Secure desktop monitor thread {} started",
      "Secure desktop monitor thread {} exited",
      "Failed to set win event hook. {}",
      "Failed to unhook win event",
      "[SecureDesktopMonitor::dtor] Successfully finalized",
      "[SecureDesktopMonitor::dtor] Failed to finalize class"};
  return t;
}
const DesktopMonitorBase::Texts& ElevationTexts() {
  static const DesktopMonitorBase::Texts t{
      "[ForegroundElevationMonitor::",
      "[ForegroundElevationMonitor::StartMonitorThread] Waiting for monitor to initialize",
      "[ForegroundElevationMonitor::StartMonitorThread] Initialization complete. Success={}",
      u"Foreground Elevation Monitor Thread",
      "Foreground-elevation monitor thread {} started",
      "Foreground-elevation monitor thread {} exited",
      "Failed to set foreground win event hook. {}",
      "Failed to unhook foreground-elevation win event",
      "[ForegroundElevationMonitor::dtor] Successfully finalized",
      "[ForegroundElevationMonitor::dtor] Failed to finalize class"};
  return t;
}
}  // namespace

SecureDesktopMonitor::SecureDesktopMonitor(EngineHost& engine)
    : DesktopMonitorBase(engine, SecureTexts(), EVENT_SYSTEM_DESKTOPSWITCH, &SecureDesktopMonitor::OnWinEvent) {}

SecureDesktopMonitor::~SecureDesktopMonitor() { Shutdown(); }

bool SecureDesktopMonitor::Initialize() {
  if (started_) {
    vlog::warn("[SecureDesktopMonitor::Initialize] Secure desktop monitor already started");
    return true;
  }
  started_ = StartMonitorThread();
  vlog::info("[SecureDesktopMonitor::Initialize] Initialize returning {}", started_);
  return started_;
}

void SecureDesktopMonitor::OnWinEvent(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD idEventThread, DWORD) {
  try {
    if (event != EVENT_SYSTEM_DESKTOPSWITCH) return;
    vlog::info("[SecureDesktopMonitor::OnWinEvent] Desktop switch event {}", idEventThread);
    if (auto* self = static_cast<SecureDesktopMonitor*>(s_instance)) self->OnDesktopSwitch(idEventThread);
  } catch (const std::exception& e) {
    vlog::error("[SecureDesktopMonitor::OnWinEvent] {}", e.what());
  } catch (...) {
    vlog::error("[SecureDesktopMonitor::OnWinEvent] unknown error");
  }
}

void SecureDesktopMonitor::OnDesktopSwitch(DWORD eventThread) {
  DWORD error = 0;
  bool secure = InputDesktopIsSecure(&error);
  if (secure)
    vlog::info("Desktop switch (SECURE) from tid={}", eventThread);
  else if (error)
    vlog::warn("Open desktop failed. Secure desktop status unknown. {}", FormatNativeError(error));
  else
    vlog::info("Desktop switch (not secure) from tid={}", eventThread);
  if (secure == state_.load()) return;
  state_.exchange(secure);
  if (secure) {
    vlog::info("[SecureDesktopMonitor::OnWinEvent] Desktop is secure");
    EnablePassthrough("[SecureDesktopMonitor::OnWinEvent] could not set passthrough: {}");
    CenterCursorOnPrimaryMonitorWithRetry(kRecentreDelaysMs);
    SendMessage(static_cast<std::int32_t>(MessageKind::SecureDesktopEntered));
    return;
  }
  vlog::info("[SecureDesktopMonitor::OnWinEvent] Desktop is insecure");
  SendMessage(static_cast<std::int32_t>(MessageKind::SecureDesktopLeft));
  auto handler = engine_.GetWindowsEventHandler();
  if (!handler) {
    vlog::warn("[SecureDesktopMonitor::OnWinEvent] WindowsEventHandler is uninitialized");
    return;
  }
  if (handler->ReloadDeferred()) {
    vlog::info("[SecureDesktopMonitor::OnWinEvent] Re-triggering deferred Virelithify");
    handler->AllowReloadAndReapply();
  }
}

// ---- Foreground elevation ----

ForegroundElevationMonitor::ForegroundElevationMonitor(EngineHost& engine)
    : DesktopMonitorBase(engine, ElevationTexts(), EVENT_SYSTEM_FOREGROUND, &ForegroundElevationMonitor::OnWinEvent),
      cache_(GetProcessIntegrityLevel) {}

ForegroundElevationMonitor::~ForegroundElevationMonitor() { Shutdown(); }

bool ForegroundElevationMonitor::Initialize() {
  if (started_) {
    vlog::warn("[ForegroundElevationMonitor::Initialize] Already started");
    return true;
  }
  if (!selfPid_) selfPid_ = GetCurrentProcessId();
  ElevationState self = IsCurrentProcessElevated();
  vlog::trace("[ForegroundElevationMonitor::Initialize] selfPid={} selfElevated={}", selfPid_, YesNoUnknown(self));
  started_ = StartMonitorThread();
  vlog::info("[ForegroundElevationMonitor::Initialize] returning {}", started_);
  return started_;
}

void ForegroundElevationMonitor::OnWinEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD,
                                            DWORD) {
  try {
    if (event != EVENT_SYSTEM_FOREGROUND) {
      vlog::debug("[ForegroundElevationMonitor] unexpected event {:#x}", event);
      return;
    }
    DWORD pid = 0;
    if (hwnd) GetWindowThreadProcessId(hwnd, &pid);
    vlog::trace("[ForegroundElevationMonitor] OnWinEvent hwnd={} idObject={} idChild={} pid={}",
                  static_cast<const void*>(hwnd), idObject, idChild, pid);
    if (idObject != OBJID_WINDOW) {
      vlog::debug("[ForegroundElevationMonitor] skip: idObject={} (not OBJID_WINDOW)", idObject);
      return;
    }
    if (!hwnd) {
      vlog::debug("[ForegroundElevationMonitor] skip: null hwnd");
      return;
    }
    auto* self = static_cast<ForegroundElevationMonitor*>(s_instance);
    if (!self) {
      vlog::error("[ForegroundElevationMonitor] s_instance is null on callback thread");
      return;
    }
    self->OnForegroundChanged(pid, hwnd);
  } catch (const std::exception& e) {
    vlog::error("[ForegroundElevationMonitor::OnWinEvent] {}", e.what());
  } catch (...) {
    vlog::error("[ForegroundElevationMonitor::OnWinEvent] unknown error");
  }
}

void ForegroundElevationMonitor::OnForegroundChanged(DWORD processId, HWND hwnd) {
  if (processId == 0) {
    vlog::debug("[ForegroundElevationMonitor] skip: pid=0");
    return;
  }
  if (processId == selfPid_) {
    vlog::debug("[ForegroundElevationMonitor] skip: self pid={}", processId);
    return;
  }
  auto r = cache_.Query(selfPid_, processId);
  if (!r.valid) {
    vlog::trace("[ForegroundElevationMonitor] skip: TryAgain for pid={} (fresh={})", processId, r.fresh);
    return;
  }
  vlog::trace("[ForegroundElevationMonitor] pid={} elevated={} fresh={} priorState={}", processId, r.value, r.fresh,
                state_.load());
  if (r.value == state_.load()) return;
  state_.exchange(r.value);
  if (r.value) {
    vlog::info("[ForegroundElevationMonitor] elevated app focused (pid={})", processId);
    EnablePassthrough("[ForegroundElevationMonitor] could not set passthrough: {}");
    CenterCursorOnWindowWithRetry(hwnd, kRecentreDelaysMs);
    SendMessage(static_cast<std::int32_t>(MessageKind::ElevatedWindowFocused));
    return;
  }
  vlog::info("[ForegroundElevationMonitor] elevated app unfocused (pid={})", processId);
  SendMessage(static_cast<std::int32_t>(MessageKind::ElevatedWindowUnfocused));
}

}  // namespace paneforge
