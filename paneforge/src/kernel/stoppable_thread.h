// A thread with a stop request. Assigning a new one, clearing it or destroying it asks the
// running thread to stop and joins it. The body waits only through its token, on the platform
// clock, so a stop ends its sleep at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "w32/clock.h"

namespace paneforge {

class StopToken {
 public:
  struct State {
    std::mutex mutex;
    w32::CondVar cv;
    bool stop = false;
  };
  explicit StopToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool StopRequested() const {
    std::lock_guard lk(state_->mutex);
    return state_->stop;
  }
  // True when the time passed, false when a stop came first.
  bool SleepFor(std::chrono::nanoseconds d) const {
    std::unique_lock lk(state_->mutex);
    return !state_->cv.wait_for(lk, d, [&] { return state_->stop; });
  }

 private:
  std::shared_ptr<State> state_;
};

class StoppableThread {
 public:
  StoppableThread() = default;
  // Throws std::system_error when the thread cannot be started.
  explicit StoppableThread(std::function<void(const StopToken&)> body)
      : state_(std::make_shared<StopToken::State>()) {
    auto s = state_;
    thread_ = std::thread([s, body = std::move(body)] { body(StopToken(s)); });
  }
  StoppableThread(StoppableThread&& o) noexcept = default;
  StoppableThread& operator=(StoppableThread&& o) noexcept {
    if (this != &o) {
      Clear();
      state_ = std::move(o.state_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~StoppableThread() { Clear(); }

  void RequestStop() {
    if (!state_) return;
    {
      std::lock_guard lk(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
  }
  void Clear() {
    RequestStop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    state_.reset();
  }
  bool Running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopToken::State> state_;
  std::thread thread_;
};

}  // namespace paneforge
