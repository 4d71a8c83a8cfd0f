// Ties the layout documents into the session: once the window list has settled it restores the
// previous session's layout (and, when asked, verifies it a second later), and from the first
// manipulation pass on a thread rewrites "VirelithLayout.json" every 5 s until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "virelith/support/stoppable_thread.h"

namespace paneforge {

class WindowManager;

class WindowLayoutManager {
 public:
  explicit WindowLayoutManager(WindowManager* owner);
  // Unsubscribes, then stops the dump thread.
  ~WindowLayoutManager();
  WindowLayoutManager(const WindowLayoutManager&) = delete;
  WindowLayoutManager& operator=(const WindowLayoutManager&) = delete;

  // Takes the verification switch and subscribes to WindowsUpdated and ManipulationPassDone.
  void Initialize(bool verifyLayout);
  void Unsubscribe();

  void OnEnumerationIterationDone(void* owner, std::int32_t pass);
  void OnManipulationIterationDone(void* owner, std::int32_t pass);
  void StartPeriodicLayoutDump();
  // Asks the dump thread to end (it writes once more unless suppressed) and joins it. Called
  // from the dump thread itself it throws std::system_error (resource_deadlock_would_occur).
  void StopLayoutDumpThread();

  // While set the dump thread skips its writes.
  void SetSuppressDump(bool suppress) { suppressDump_.store(suppress); }
  bool SuppressDump() const { return suppressDump_.load(); }
  bool VerifyLayout() const { return verifyLayout_; }
  bool Restored() const { return restored_.load(); }
  bool DumpThreadRunning();

 private:
  void DumpLayoutLoop();

  WindowManager* owner_;
  bool verifyLayout_ = false;
  std::atomic<bool> restored_{false};
  std::mutex threadMutex_;  // guards the thread object
  StoppableThread dumpThread_;
  std::atomic<bool> stopDump_{false};
  std::atomic<bool> suppressDump_{false};
};

}  // namespace paneforge
