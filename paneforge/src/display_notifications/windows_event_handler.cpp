#include "display_notifications/windows_event_handler.h"

#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "display_notifications/suppression.h"
#include "input/desktop_monitors.h"
#include "kernel/message_manager.h"
#include "virelith/support/text.h"
#include "virelith/support/timing.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge {

std::atomic<bool>& SuspendSuppression() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& DisplayOffSuppression() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

struct SuppressionHoldCounts {
  std::mutex mutex;
  std::uint64_t suspend = 0;
  std::uint64_t displayOff = 0;
  std::uint64_t& Of(const std::atomic<bool>& flag) { return &flag == &SuspendSuppression() ? suspend : displayOff; }
};

SuppressionHoldCounts& HoldCounts() {
  static auto* counts = new SuppressionHoldCounts;  // a straggling timer may still ask at exit
  return *counts;
}

}  // namespace

void ArmSuppression(std::atomic<bool>& flag) {
  auto& counts = HoldCounts();
  std::lock_guard lk(counts.mutex);
  ++counts.Of(flag);
  flag = true;
}

std::uint64_t SuppressionHolds(const std::atomic<bool>& flag) {
  auto& counts = HoldCounts();
  std::lock_guard lk(counts.mutex);
  return counts.Of(flag);
}

bool FailOpenSuppression(std::atomic<bool>& flag, std::uint64_t holds) {
  auto& counts = HoldCounts();
  std::lock_guard lk(counts.mutex);
  // Set again after the resume or display-on that started the timer: that hold is not ours to end.
  if (counts.Of(flag) != holds) return false;
  return flag.exchange(false);
}

namespace {
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr char16_t kVirtualMonitorMarker[] = u"LNX0000";
}  // namespace

WindowsEventHandler::WindowsEventHandler(EngineHost& engine) : engine_(engine) {
  desktopProbe_ = [] { return InputDesktopIsSecure() ? InputDesktop::Secure : InputDesktop::Interactive; };
}

WindowsEventHandler::~WindowsEventHandler() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  wakeUp_.notify_all();
  Unregister();
  reloadWorker_.Join();
}

bool WindowsEventHandler::Initialize() {
  auto timer = MakePhaseTimer("InitWindowsEventHandler");
  CM_NOTIFY_FILTER filter;
  std::memset(&filter, 0, sizeof filter);
  filter.cbSize = sizeof filter;
  filter.Flags = 0;
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.Reserved = 0;
  filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_MONITOR;
  HCMNOTIFICATION handle = nullptr;
  CONFIGRET cr = CM_Register_Notification(&filter, this, &WindowsEventHandler::DeviceNotificationCallback, &handle);
  if (cr != CR_SUCCESS) {
    vlog::error("Failed to register notification: {}", cr);
    return false;
  }
  {
    std::lock_guard lk(notificationMutex_);
    notification_ = handle;
  }
  vlog::info("Registered for display change notifications.");
  reloadWorker_ = StoppableThread([this] {
    try {
      ReloadWorker();
    } catch (const std::exception& e) {
      vlog::error("[DeviceNotificationCallback] reload worker failed: {}", e.what());
    } catch (...) {
      vlog::error("[DeviceNotificationCallback] reload worker failed");
    }
  });
  return true;
}

DWORD WindowsEventHandler::DeviceNotificationCallback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                                      CM_NOTIFY_EVENT_DATA* data, DWORD size) {
  try {
    auto* self = static_cast<WindowsEventHandler*>(context);
    std::u16string link;
    if (data && size > offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink)) {
      // The link ends at its NUL or at the end of the event data, whichever comes first.
      std::size_t max = (size - offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink)) / sizeof(char16_t);
      const char16_t* p = data->u.DeviceInterface.SymbolicLink;
      std::size_t n = 0;
      while (n < max && p[n] != 0) ++n;
      link.assign(p, n);
    }
    if (self) self->OnEvent(action, link);
  } catch (const std::exception& e) {
    vlog::error("[DeviceNotificationCallback] failed: {}", e.what());
  } catch (...) {
    vlog::error("[DeviceNotificationCallback] failed");
  }
  return ERROR_SUCCESS;
}

void WindowsEventHandler::OnEvent(CM_NOTIFY_ACTION action, const std::u16string& link) {
  vlog::info("[DeviceNotificationCallback] called with {}", static_cast<int>(action));
  switch (action) {
    case CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL:
    case CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL: {
      bool arrival = action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL;
      vlog::info("[DeviceNotificationCallback] Display device change detected ({}). Device: {}",
                   static_cast<int>(action), WideToUtf8(link));
      if (auto mm = engine_.GetMessageManager())
        mm->Send(MakeMessage(arrival ? MessageKind::DisplayDeviceArrived : MessageKind::DisplayDeviceRemoved, -1, 0));
      if (link.find(kVirtualMonitorMarker) != std::u16string::npos) {
        vlog::info("[DeviceNotificationCallback] VD self-notification, skipping Virelithify");
        return;
      }
      if (!arrival && !SuspendSuppression().load()) {
        vlog::info("[DeviceNotificationCallback] glasses-monitor removal — arming display-off Virelithify "
                     "suppression");
        ArmSuppression(DisplayOffSuppression());
      }
      RequestReload();
      return;
    }
    case CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED:
    case CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED:
    case CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED:
      vlog::info("[DeviceNotificationCallback] Unsupported action {}", static_cast<int>(action));
      return;
    default:
      vlog::warn("[DeviceNotificationCallback] Unknown action {}", static_cast<int>(action));
      return;
  }
}

void WindowsEventHandler::RequestReload() {
  {
    std::lock_guard lk(mutex_);
    lastEventTime_ = w32::steady_clock::now();
    reloadPending_ = true;
  }
  wakeUp_.notify_all();
}

void WindowsEventHandler::AllowReloadAndReapply() {
  DisplayOffSuppression() = false;
  SuspendSuppression() = false;
  vlog::info("[DeviceNotificationCallback] reload re-allowed (display-off + suspend); re-requesting Virelithify");
  RequestReload();
}

bool WindowsEventHandler::Unregister() {
  std::lock_guard lk(notificationMutex_);
  if (!notification_) return true;
  CONFIGRET cr = CM_Unregister_Notification(notification_);
  if (cr != CR_SUCCESS) {
    vlog::error("Failed to unregister notification: {}", cr);
    return false;
  }
  notification_ = nullptr;
  vlog::info("Unregistered for display change notifications.");
  return true;
}

void WindowsEventHandler::ReloadWorker() {
  SetThreadDescription(GetCurrentThread(), u"Paneforge - Display Reload Thread");
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    wakeUp_.wait(lk, [&] { return reloadPending_ || stopping_; });
    if (stopping_) return;
    // Debounce: run only after 500 ms without a further request.
    for (;;) {
      auto deadline = lastEventTime_ + kDebounce;
      auto seen = lastEventTime_;
      wakeUp_.wait_until(lk, deadline, [&] { return stopping_ || lastEventTime_ != seen; });
      if (stopping_) return;
      if (lastEventTime_ == seen && w32::steady_clock::now() >= deadline) break;
    }
    if (desktopProbe_ && desktopProbe_() == InputDesktop::Secure) {
      vlog::info("[DeviceNotificationCallback] Debounce elapsed but secure desktop is active (real-time check), "
                   "deferring Reload/Virelithify until desktop becomes interactive");
      reloadPending_ = false;
      reloadDeferred_ = true;
      continue;
    }
    if (SuspendSuppression().load()) {
      vlog::info("[DeviceNotificationCallback] Debounce elapsed but suppressed for suspend/resume, skipping "
                   "Reload/Virelithify");
      reloadPending_ = false;
      continue;
    }
    if (DisplayOffSuppression().load()) {
      vlog::info("[DeviceNotificationCallback] Debounce elapsed but suppressed for display-off, skipping "
                   "Reload/Virelithify");
      reloadPending_ = false;
      continue;
    }
    reloadPending_ = false;
    reloadDeferred_ = false;
    lk.unlock();
    vlog::info("[DeviceNotificationCallback] Debounce elapsed, executing Reload/Virelithify");
    try {
      Reload();
    } catch (const std::exception& e) {
      vlog::error("virelith display attach failed: {}", e.what());
    } catch (...) {
      vlog::error("virelith display attach failed");
    }
    lk.lock();
  }
}

void WindowsEventHandler::Reload() {
  auto vd = engine_.GetVirtualDisplay();
  vlog::info("virelith display built: {}", vd ? vd->Configured() : false);
  if (!vd) {
    vlog::error("virelith display attach failed");
    return;
  }
  if (vd->Virelithify()) {
    RECT r = vd->MonitorRect();
    vlog::info("virelith display size {}x{}", r.right - r.left, r.bottom - r.top);
  } else {
    vlog::error("virelith display attach failed");
  }
}

}  // namespace paneforge
