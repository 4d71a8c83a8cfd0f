#include "virelith/support/periodic_thread.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/timing.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge {

PeriodicThread::PeriodicThread(std::u16string description) : description_(std::move(description)) {}

PeriodicThread::~PeriodicThread() {
  Stop();
  // A worker that stopped itself is joined, or let go inside the client's code; destroyed from its
  // own worker, the thread finishes alone.
  thread_.JoinOrLetGo();
  loop_.reset();
  startHook_ = nullptr;
  stopHook_ = nullptr;
}

void PeriodicThread::Start(std::function<void()> body, std::int64_t periodMicroseconds) {
  if (IsRunning()) return;
  if (thread_.Running()) {
    vlog::error(" => Thread is running");
    thread_.Join();  // from its own worker it finishes alone
  }
  // A fresh loop: a worker let go earlier still reads its own.
  auto loop = std::make_shared<Loop>();
  loop->body = std::move(body);
  loop->periodUs = periodMicroseconds;
  loop->description = description_;
  loop->startHook = startHook_;
  loop->stopHook = stopHook_;
  loop->running.store(true);
  loop_ = loop;
  thread_ = StoppableThread([loop] { Run(*loop); });
}

bool PeriodicThread::Stop(bool letGo) {
  if (!loop_ || !loop_->running.exchange(false)) return true;
  {
    // A worker about to wait sees the cleared flag; one already waiting gets the signal.
    std::lock_guard<std::mutex> g(loop_->waitMutex);
  }
  loop_->stopped.notify_all();
  if (!thread_.Running() || thread_.IsCurrentThread()) return true;
  if (letGo) return thread_.JoinOrLetGo();
  thread_.Join();
  return true;
}

void PeriodicThread::Run(Loop& loop) {
  if (!loop.description.empty()) SetThreadDescription(GetCurrentThread(), loop.description.c_str());
  // No exception leaves the thread body: a failing pass is logged and the loop goes on.
  try {
    if (loop.startHook) loop.startHook();
  } catch (const std::exception& e) {
    vlog::error("PeriodicThread start hook failed: {}", e.what());
  } catch (...) {
    vlog::error("PeriodicThread start hook failed");
  }
  while (loop.running.load()) {
    const auto start = steady_clock::now();
    try {
      if (loop.body) loop.body();
    } catch (const std::exception& e) {
      vlog::error("PeriodicThread body failed: {}", e.what());
    } catch (...) {
      vlog::error("PeriodicThread body failed");
    }
    // The rest of the period in whole milliseconds, rounded up, unless a stop comes first: a
    // period under a millisecond still sleeps one.
    const auto rest = std::chrono::microseconds(loop.periodUs) -
                      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start);
    if (rest.count() <= 0) continue;
    std::unique_lock<std::mutex> lk(loop.waitMutex);
    loop.stopped.wait_for(lk, std::chrono::ceil<std::chrono::milliseconds>(rest),
                          [&loop] { return !loop.running.load(); });
  }
  try {
    if (loop.stopHook) loop.stopHook();
  } catch (const std::exception& e) {
    vlog::error("PeriodicThread stop hook failed: {}", e.what());
  } catch (...) {
    vlog::error("PeriodicThread stop hook failed");
  }
}

}  // namespace paneforge
