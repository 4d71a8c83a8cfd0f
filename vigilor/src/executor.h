// The service's delayed-task executor. Boost.Asio stays inside executor.cpp: on Windows its headers
// bring in <windows.h>, whose macros collide with the w32 names.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace vigilor {

inline constexpr auto kAutoLaunchDelay = std::chrono::milliseconds(1500);

// Runs each posted task once, 1.5 s (platform time) after it was posted, on its worker thread.
class Executor {
 public:
  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void postDelayed(std::function<void()> task);
  // What destruction does: later posts are dropped, pending tasks are skipped, the worker joined.
  void Shutdown();

 private:
  struct Asio;
  std::unique_ptr<Asio> asio_;
  paneforge::StoppableThread worker_;
  std::mutex mutex_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex waitMutex_;
  w32::CondVar wake_;
  int queued_ = 0;  // handlers posted and not yet taken by the worker
};

Executor& TheExecutor();

}  // namespace vigilor
