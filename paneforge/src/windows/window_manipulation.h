// Components of the window manager that act on windows without a client request: the manipulation
// manager keeps the client's windows on the virtual display and drains every window's queued
// operations in one batched move per pass; the Click-to-Do handler hides the Click-to-Do overlay
// when it shows on the glasses' own monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "virelith/support/periodic_thread.h"
#include "w32/clock.h"
#include "w32/types.h"

namespace paneforge {

class Window;
class WindowManager;

class WindowManipulationManager {
 public:
  explicit WindowManipulationManager(WindowManager* manager);
  ~WindowManipulationManager();
  WindowManipulationManager(const WindowManipulationManager&) = delete;
  WindowManipulationManager& operator=(const WindowManipulationManager&) = delete;

  void Initialize();
  // Stops the manipulation thread; false when it was let go inside the client's message callback
  // (it ends after that pass, with its batch, and this manager must stay until then).
  bool Finalize();

  void OnWindowAdded(const std::shared_ptr<Window>& window);
  void OnWindowInVDStateChanged(const std::shared_ptr<Window>& window);
  void OnWindowVLStateChanged(const std::shared_ptr<Window>& window);
  void OnWindowRestored(const std::shared_ptr<Window>& window);
  void OnDesktopAppRemoved(std::int32_t id);
  // The end of a window-list pass with its count: starts the thread after the second pass, then
  // wakes one manipulation pass.
  void OnWindowsUpdated(std::int32_t passCount);

  void MoveToVDCenterIfNeeded(const std::shared_ptr<Window>& window);
  void MoveAllWindowsToCenterIfNeeded();
  void StartManipulationThreadLoop();

  // One manipulation pass without waiting for a wake (steps 3 to 7 of the thread's body).
  void ManipulationPass();

  bool IsRunning() const { return thread_.IsRunning(); }
  std::uint32_t PassCount() const { return passCount_.load(); }
  bool MoveAllPending() const { return moveAllPending_.load(); }

 private:
  void RunOnce();
  void StepWindow(const std::shared_ptr<Window>& window);
  bool Touchable(Window& window);

  std::atomic<std::uint32_t> passCount_{0};
  std::uint32_t ownProcessId_ = 0;
  w32::HDWP batch_ = nullptr;
  WindowManager* manager_ = nullptr;
  PeriodicThread thread_{u"Paneforge - Window Manipulation Thread"};
  std::mutex lock_;
  w32::CondVar wakeSignal_;
  bool wake_ = false;
  bool stopping_ = false;
  bool centredReported_ = false;
  std::atomic<bool> moveAllPending_{false};
  bool subscribed_ = false;
};

class ClickToDoOverlayHandler {
 public:
  // Subscribes to window creation (verbose) and property changes (quiet).
  explicit ClickToDoOverlayHandler(WindowManager* manager);
  ~ClickToDoOverlayHandler();
  ClickToDoOverlayHandler(const ClickToDoOverlayHandler&) = delete;
  ClickToDoOverlayHandler& operator=(const ClickToDoOverlayHandler&) = delete;

  void Handle(const std::shared_ptr<Window>& window, bool verbose);

 private:
  WindowManager* manager_;
};

}  // namespace paneforge
