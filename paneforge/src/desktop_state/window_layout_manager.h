// Ties the layout documents into the session: once the window list has settled it restores the
// previous session's layout (and, when asked, verifies it a second later), and from the first
// manipulation pass on a thread rewrites "VirelithLayout.json" every 5 s until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kernel/components.h"
#include "virelith/support/stoppable_thread.h"

namespace paneforge {

class WindowLayoutManager : public WindowLayoutComponent {
 public:
  explicit WindowLayoutManager(WindowManagerComponent* owner);
  // Unsubscribes, then stops the dump thread.
  ~WindowLayoutManager() override;
  WindowLayoutManager(const WindowLayoutManager&) = delete;
  WindowLayoutManager& operator=(const WindowLayoutManager&) = delete;

  // Takes the verification switch and subscribes to WindowsUpdated and ManipulationPassDone.
  void Initialize(bool verifyLayout) override;
  void Unsubscribe() override;

  void OnEnumerationIterationDone(void* owner, std::int32_t pass);
  void OnManipulationIterationDone(void* owner, std::int32_t pass);
  void StartPeriodicLayoutDump();
  // Asks the dump thread to end (it writes once more unless suppressed) and joins it. Called
  // from the dump thread itself it throws std::system_error (resource_deadlock_would_occur).
  void StopLayoutDumpThread() override;

  // While set the dump thread skips its writes.
  void SetSuppressDump(bool suppress) override { suppressDump_.store(suppress); }
  bool SuppressDump() const override { return suppressDump_.load(); }
  bool VerifyLayout() const override { return verifyLayout_; }
  bool Restored() const override { return restored_.load(); }
  bool DumpThreadRunning() override;

 private:
  void DumpLayoutLoop();

  WindowManagerComponent* owner_;
  bool verifyLayout_ = false;
  std::atomic<bool> restored_{false};
  std::mutex threadMutex_;  // guards the thread object
  StoppableThread dumpThread_;
  std::atomic<bool> stopDump_{false};
  std::atomic<bool> suppressDump_{false};
};

}  // namespace paneforge
