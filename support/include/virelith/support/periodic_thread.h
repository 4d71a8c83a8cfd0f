// A named worker thread that runs a body once per period until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  void Stop();
  bool IsRunning() const { return running_.load(); }
  const std::u16string& Description() const { return description_; }

 private:
  void Run();

  std::u16string description_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex waitMutex_;
  w32::CondVar stopped_;  // the wait for the next period
  std::int64_t periodUs_ = 0;
  std::function<void()> body_;
  std::function<void()> startHook_;
  std::function<void()> stopHook_;
};

}  // namespace paneforge
