#include "virelith/support/periodic_thread.h"

#include <spdlog/spdlog.h>

#include "virelith/support/timing.h"
#include "w32/thread.h"

using namespace w32;

namespace paneforge {

PeriodicThread::PeriodicThread(std::u16string description) : description_(std::move(description)) {}

PeriodicThread::~PeriodicThread() {
  Stop();
  // Destroyed from its own worker: the thread cannot join itself, so let it finish alone.
  if (thread_.joinable()) thread_.detach();
  body_ = nullptr;
  startHook_ = nullptr;
  stopHook_ = nullptr;
}

void PeriodicThread::Start(std::function<void()> body, std::int64_t periodMicroseconds) {
  if (running_.load()) return;
  body_ = std::move(body);
  periodUs_ = periodMicroseconds;
  running_.store(true);
  if (thread_.joinable()) {
    spdlog::error(" => Thread is running");
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else thread_.detach();
  }
  thread_ = std::thread([this] { Run(); });
}

void PeriodicThread::Stop() {
  if (!running_.exchange(false)) return;
  {
    // A worker about to wait sees the cleared flag; one already waiting gets the signal.
    std::lock_guard<std::mutex> g(waitMutex_);
  }
  stopped_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicThread::Run() {
  if (!description_.empty()) SetThreadDescription(GetCurrentThread(), description_.c_str());
  // No exception leaves the thread body: a failing pass is logged and the loop goes on.
  try {
    if (startHook_) startHook_();
  } catch (const std::exception& e) {
    spdlog::error("PeriodicThread start hook failed: {}", e.what());
  } catch (...) {
    spdlog::error("PeriodicThread start hook failed");
  }
  while (running_.load()) {
    const auto start = steady_clock::now();
    try {
      if (body_) body_();
    } catch (const std::exception& e) {
      spdlog::error("PeriodicThread body failed: {}", e.what());
    } catch (...) {
      spdlog::error("PeriodicThread body failed");
    }
    // The rest of the period in whole milliseconds, rounded up, unless a stop comes first: a
    // period under a millisecond still sleeps one.
    const auto rest = std::chrono::microseconds(periodUs_) -
                      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start);
    if (rest.count() <= 0) continue;
    std::unique_lock<std::mutex> lk(waitMutex_);
    stopped_.wait_for(lk, std::chrono::ceil<std::chrono::milliseconds>(rest), [this] { return !running_.load(); });
  }
  try {
    if (stopHook_) stopHook_();
  } catch (const std::exception& e) {
    spdlog::error("PeriodicThread stop hook failed: {}", e.what());
  } catch (...) {
    spdlog::error("PeriodicThread stop hook failed");
  }
}

}  // namespace paneforge
