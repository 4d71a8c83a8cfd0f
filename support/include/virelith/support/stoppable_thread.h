// The one-shot thread every deliverable starts (the engine's other thread is PeriodicThread):
// owned, with a stop request. Assigning a new one, clearing it or destroying it asks the running
// thread to stop and joins it. An owner whose thread raises the client's callbacks stops it with
// the OrLetGo forms instead: a thread inside the client's code then is let go and ends by itself
// (client_code.h), and the owner keeps alive what the thread still uses. A body that waits does so
// only through its token, on the platform clock, so a stop ends its sleep at once; a body that
// ends by other means (a quit message, an event) may ignore the token.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "virelith/support/client_code.h"
#include "w32/clock.h"

namespace paneforge {

class StopToken {
 public:
  struct State {
    std::mutex mutex;
    w32::CondVar cv;
    bool stop = false;
    std::atomic<bool> finished{false};  // the body has returned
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
  // The body takes the token, or nothing. Throws std::system_error when the thread cannot be
  // started.
  template <class Body, class = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, StoppableThread>>>
  explicit StoppableThread(Body&& body)
      : state_(std::make_shared<StopToken::State>()), record_(client_code::NewThreadRecord()) {
    auto s = state_;
    thread_ = std::thread([s, record = record_, body = std::forward<Body>(body)]() mutable {
      client_code::EngineThread engine(std::move(record));
      struct Finish {
        StopToken::State& state;
        ~Finish() { state.finished.store(true); }
      } finish{*s};
      if constexpr (std::is_invocable_v<Body&, const StopToken&>)
        body(StopToken(s));
      else
        body();
    });
  }
  StoppableThread(StoppableThread&& o) noexcept = default;
  StoppableThread& operator=(StoppableThread&& o) noexcept {
    if (this != &o) {
      Clear();
      state_ = std::move(o.state_);
      record_ = std::move(o.record_);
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
  // Waits for the thread to end without asking it to stop. Called from the thread itself it lets
  // the thread finish alone.
  void Join() {
    if (!thread_.joinable()) return;
    if (IsCurrentThread())
      thread_.detach();
    else
      thread_.join();
  }
  // Asks the thread to stop, then joins it.
  void Clear() {
    RequestStop();
    Join();
    state_.reset();
    record_.reset();
  }
  // As Join, but a thread inside the client's code is let go instead, `keep` held until it has
  // ended; false then.
  // Until `joinUntil` (platform clock) the thread is waited for wherever it runs.
  bool JoinOrLetGo(std::shared_ptr<void> keep = {}, w32::steady_clock::time_point joinUntil = {}) {
    return client_code::JoinUnlessInClientCode(thread_, record_, std::move(keep), joinUntil);
  }
  // As Clear, letting go as JoinOrLetGo.
  bool ClearOrLetGo(std::shared_ptr<void> keep = {}) {
    RequestStop();
    const bool joined = JoinOrLetGo(std::move(keep));
    state_.reset();
    record_.reset();
    return joined;
  }
  // Waits until the body has returned or the thread runs the client's code, but not past
  // `deadline`; where it is then.
  client_code::Progress WaitForEndOrClientCode(w32::steady_clock::time_point deadline) const {
    return client_code::WaitForEndOrClientCode(record_, deadline);
  }
  // Inside the client's code now.
  bool InClientCode() const { return client_code::InClientCode(record_); }
  // Started and not yet joined (it may have ended).
  bool Running() const { return thread_.joinable(); }
  // Never started, or its body has returned; a poll that does not wait.
  bool Finished() const { return !state_ || state_->finished.load(); }
  bool IsCurrentThread() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::shared_ptr<StopToken::State> state_;
  std::shared_ptr<client_code::ThreadRecord> record_;
  std::thread thread_;
};

}  // namespace paneforge
