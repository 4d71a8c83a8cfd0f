// Monitor arrivals and removals: reported to the client, and after 500 ms of quiet the virtual
// monitor's desktop set-up is applied again (unless a secure desktop has input or a suspend or
// display-off suppression holds).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/components.h"
#include "kernel/engine_host.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/cfgmgr_notify.h"
#include "w32/clock.h"

namespace paneforge {

class WindowsEventHandler : public DisplayNotificationsComponent {
 public:
  // What the secure-desktop probe found.
  enum class InputDesktop { Interactive, Secure };
  using DesktopProbe = std::function<InputDesktop()>;

  explicit WindowsEventHandler(EngineHost& engine);
  ~WindowsEventHandler() override;
  WindowsEventHandler(const WindowsEventHandler&) = delete;
  WindowsEventHandler& operator=(const WindowsEventHandler&) = delete;

  bool Initialize() override;
  static w32::DWORD DeviceNotificationCallback(w32::HCMNOTIFICATION handle, w32::PVOID context,
                                               w32::CM_NOTIFY_ACTION action, w32::CM_NOTIFY_EVENT_DATA* data,
                                               w32::DWORD size);
  void RequestReload();
  void AllowReloadAndReapply() override;
  bool Unregister() override;

  bool ReloadDeferred() const override { return reloadDeferred_.load(); }
  // Replaces the input-desktop probe (before Initialize).
  void SetDesktopProbe(DesktopProbe probe) { desktopProbe_ = std::move(probe); }

 private:
  void OnEvent(w32::CM_NOTIFY_ACTION action, const std::u16string& link);
  void ReloadWorker();
  void Reload();

  EngineHost& engine_;
  std::mutex notificationMutex_;
  w32::HCMNOTIFICATION notification_ = nullptr;
  std::mutex mutex_;
  w32::CondVar wakeUp_;
  StoppableThread reloadWorker_;
  w32::steady_clock::time_point lastEventTime_{};
  bool reloadPending_ = false;
  bool stopping_ = false;
  std::atomic<bool> reloadDeferred_{false};
  DesktopProbe desktopProbe_;
};

}  // namespace paneforge
