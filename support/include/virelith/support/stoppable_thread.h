// The one-shot thread every deliverable starts (the engine's other thread is PeriodicThread):
// owned, with a stop request. Assigning a new one, clearing it or destroying it asks the running
// thread to stop and joins it. An owner whose thread raises the client's callbacks stops it with
// the OrLetGo forms instead: a thread inside the client's code then is let go and ends by itself
// (client_code.h), and the owner keeps alive what the thread still uses. A body that waits does so
// only through its token, on the platform clock, so a stop ends its sleep at once; a body that
// ends by other means (a quit message, an event) may ignore the token.
// An owner may keep a thread that has ended until its next use; one that lives to the process's
// end (an engine the client did not finalise) leaves it to JoinEndedThreadsAtExit.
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

    // The thread itself, under its own lock: its owner joins it or lets it go, and from the
    // process's exit on, one that has ended is joined by the exit's work or detaches itself.
    std::mutex threadMutex;
    w32::CondVar threadChanged;
    std::thread thread;       // empty once taken for a join, detached or joined
    std::thread::id id;
    bool owned = false;       // started, and its owner has not joined it or let it go
    bool joining = false;     // taken for a join now
    bool endsAlone = false;   // the exit has begun: the thread detaches itself as its body returns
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
    // Held until the thread is stored: its end looks at it.
    std::lock_guard lk(s->threadMutex);
    s->thread = std::thread([s, record = record_, body = std::forward<Body>(body)]() mutable {
      client_code::EngineThread engine(std::move(record));
      struct Finish {
        StopToken::State& state;
        ~Finish() { EndOfBody(state); }
      } finish{*s};
      if constexpr (std::is_invocable_v<Body&, const StopToken&>)
        body(StopToken(s));
      else
        body();
    });
    s->id = s->thread.get_id();
    s->owned = true;
    Register(s);
  }
  StoppableThread(StoppableThread&& o) noexcept = default;
  StoppableThread& operator=(StoppableThread&& o) noexcept {
    if (this != &o) {
      Clear();
      state_ = std::move(o.state_);
      record_ = std::move(o.record_);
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
    Settle([](std::thread& t) {
      t.join();
      return true;
    });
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
    return Settle([&](std::thread& t) {
      return client_code::JoinUnlessInClientCode(t, record_, std::move(keep), joinUntil);
    });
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
  bool Running() const {
    if (!state_) return false;
    std::lock_guard lk(state_->threadMutex);
    return state_->owned;
  }
  // Never started, or its body has returned; a poll that does not wait.
  bool Finished() const { return !state_ || state_->finished.load(); }
  bool IsCurrentThread() const {
    if (!state_) return false;
    std::lock_guard lk(state_->threadMutex);
    return state_->owned && state_->id == std::this_thread::get_id();
  }

 private:
  // Registers the thread for JoinEndedThreadsAtExit, marked to end alone once the exit has begun.
  static void Register(const std::shared_ptr<StopToken::State>& s);
  // On the thread, as its body returns.
  static void EndOfBody(StopToken::State& s);
  // Hands the thread to `end` (which joins it or lets it go) unless its owner is done with it;
  // from the thread itself it detaches. What `end` answered, true otherwise.
  bool Settle(const std::function<bool(std::thread&)>& end);

  std::shared_ptr<StopToken::State> state_;
  std::shared_ptr<client_code::ThreadRecord> record_;
};

// The process's exit work, once the owners it stops have stopped: every owned thread (StoppableThread,
// PeriodicThread) whose body has returned and that its owner has not joined is joined now, and one
// still running detaches itself as its body returns, as does one started later. An owner's join
// after that still waits for the body, and one that runs the client's code is still let go; none
// is waited for here. Owners that live to the process's end then leave no ended thread unjoined.
void JoinEndedThreadsAtExit();

}  // namespace paneforge
