// The power listener: a hidden top-level window on its own thread that hears suspend and resume,
// display off/on/dim, lock and unlock, clock and display-topology changes, tells the client, keeps
// the input hooks out of the way while the machine sleeps or is locked, and arms the flags that
// hold back the virtual monitor's reload during a suspend or display-off.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/components.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/types.h"

namespace paneforge {

class DeviceState final : public PowerListenerComponent {
 public:
  explicit DeviceState(EngineHost& engine);
  ~DeviceState() override;

  bool Loop() override;
  void Finalize() override;

  static w32::LRESULT WindowProc(w32::HWND window, w32::UINT message, w32::WPARAM wParam, w32::LPARAM lParam);

 private:
  void ListenerBody(w32::HANDLE ready, bool* result);
  void OnPowerBroadcast(w32::WPARAM event, w32::LPARAM lParam);
  void OnSessionChange(w32::WPARAM event);
  void Suspending();
  void Resuming();
  void DisplayOff();
  void UnlockScreen();
  void Send(std::int32_t kind);

  EngineHost* engine;
  std::atomic<bool> started{false};
  std::atomic<w32::HWND> window{nullptr};
  StoppableThread listener;
};

}  // namespace paneforge
