// Watchers of what Windows shows in front of the user: the secure desktop (credential and
// elevation prompts) and foreground windows of processes at a higher integrity level. Both turn
// input passthrough on and move the cursor to where the user must act, and tell the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "kernel/components.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/window.h"
#include "windows/process_access.h"

namespace paneforge {

class EngineHost;

// Whether the input desktop is the secure desktop: OpenInputDesktop refused with access denied.
// Any other failure counts as not secure; `error` receives it.
bool InputDesktopIsSecure(w32::DWORD* error = nullptr);

// The thread, hook and state both monitors share.
class DesktopMonitorBase : public DesktopMonitorComponent {
 public:
  bool IsActive() const override { return state_.load(); }

  // The log texts and thread name of one monitor.
  struct Texts {
    const char* prefix;           // "[SecureDesktopMonitor::"
    const char* waiting;
    const char* completed;        // with Success={}
    const char16_t* threadName;
    const char* started;          // "… thread {} started"
    const char* exited;
    const char* hookFailed;       // with the native text
    const char* unhookFailed;
    const char* dtorOk;
    const char* dtorFailed;
  };

 protected:
  DesktopMonitorBase(EngineHost& engine, const Texts& texts, w32::DWORD event, w32::WINEVENTPROC callback)
      : engine_(engine), texts_(texts), event_(event), callback_(callback) {}
  // The destructor of the final class calls this (the thread's callback needs the whole object),
  // unless the engine did so first.
  void Shutdown() override;
  bool StartMonitorThread();
  bool FinalizeMonitor();
  // Turns passthrough on; a missing adaptor or a failure is only a warning.
  void EnablePassthrough(const char* warning);
  void SendMessage(std::int32_t kind);

  EngineHost& engine_;
  std::atomic<bool> state_{false};
  bool started_ = false;

 private:
  void MonitorThread(w32::HANDLE ready, bool* result);

  const Texts& texts_;
  w32::DWORD event_;
  w32::WINEVENTPROC callback_;
  std::atomic<w32::HWINEVENTHOOK> hook_{nullptr};
  StoppableThread thread_;
  std::atomic<w32::DWORD> threadId_{0};
  std::atomic<bool> shutDown_{false};
};

class SecureDesktopMonitor final : public DesktopMonitorBase {
 public:
  explicit SecureDesktopMonitor(EngineHost& engine);
  ~SecureDesktopMonitor() override;
  bool Initialize() override;
  bool Finalize() override { return FinalizeMonitor(); }
  static void OnWinEvent(w32::HWINEVENTHOOK hook, w32::DWORD event, w32::HWND hwnd, w32::LONG idObject,
                         w32::LONG idChild, w32::DWORD idEventThread, w32::DWORD time);

 private:
  void OnDesktopSwitch(w32::DWORD eventThread);
};

class ForegroundElevationMonitor final : public DesktopMonitorBase {
 public:
  explicit ForegroundElevationMonitor(EngineHost& engine);
  ~ForegroundElevationMonitor() override;
  bool Initialize() override;
  bool Finalize() override { return FinalizeMonitor(); }
  static void OnWinEvent(w32::HWINEVENTHOOK hook, w32::DWORD event, w32::HWND hwnd, w32::LONG idObject,
                         w32::LONG idChild, w32::DWORD idEventThread, w32::DWORD time);
  void OnForegroundChanged(w32::DWORD processId, w32::HWND hwnd);

 private:
  w32::DWORD selfPid_ = 0;
  ProcessAccessCache cache_;
};

}  // namespace paneforge
