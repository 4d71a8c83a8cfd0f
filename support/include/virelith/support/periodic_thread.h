// A named worker thread that runs a body once per period until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace paneforge {

class PeriodicThread {
 public:
  explicit PeriodicThread(std::u16string description);
  ~PeriodicThread();  // Stop, then free the function objects
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Optional hooks run on the worker before its first pass and after its last one.
  void SetStartHook(std::function<void()> hook) { startHook_ = std::move(hook); }
  void SetStopHook(std::function<void()> hook) { stopHook_ = std::move(hook); }

  // No effect while running. Each pass takes at least one period (body time plus a sleep for
  // the rest); a pass longer than the period makes the next one start at once.
  void Start(std::function<void()> body, std::int64_t periodMicroseconds);
  // Clears the running flag, cuts the worker's wait for its next period short and joins. Called
  // from the worker itself it only clears the flag.
  void Stop() { Stop(false); }
  // As Stop, but a worker inside the client's code is let go instead and ends after that pass
  // (client_code.h); false then. The owner keeps alive what that pass still uses.
  bool StopOrLetGo() { return Stop(true); }
  bool IsRunning() const { return loop_ && loop_->running.load(); }
  const std::u16string& Description() const { return description_; }

 private:
  // What the worker reads, shared with it: a worker let go outlives its PeriodicThread.
  struct Loop {
    std::atomic<bool> running{false};
    std::mutex waitMutex;
    w32::CondVar stopped;  // the wait for the next period
    std::int64_t periodUs = 0;
    std::u16string description;
    std::function<void()> body;
    std::function<void()> startHook;
    std::function<void()> stopHook;
  };
  bool Stop(bool letGo);
  static void Run(Loop& loop);

  std::u16string description_;
  std::shared_ptr<Loop> loop_;
  StoppableThread thread_;  // the worker reads only its Loop, never the token
  std::function<void()> startHook_;
  std::function<void()> stopHook_;
};

}  // namespace paneforge
