// A client callback slot that can be replaced while other threads call it:
// the callable is copied under a short lock and called outside it, so a clear
// that overlaps a call never frees the callable under the caller.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kernel/client_callback.h"

namespace paneforge {

template <class Sig>
class CallbackSlot;

template <class R, class... Args>
class CallbackSlot<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  // `what` names the callback in the logs; it lives for the process.
  explicit CallbackSlot(const char* what) : what_(what) {}
  const char* What() const { return what_; }

  void Set(Function fn) {
    std::shared_ptr<const Function> next;
    if (fn) next = std::make_shared<const Function>(std::move(fn));
    std::shared_ptr<const Function> old;
    {
      std::lock_guard lk(mutex_);
      old = std::exchange(fn_, std::move(next));
    }
    // `old` goes outside the lock; callers that copied it keep it alive.
  }

  void Clear() { Set(Function{}); }

  // The current callable, or null; the caller may keep it and calls it through RaiseClientCallback,
  // holding a client_code::Handover from before this read until its Scope lives.
  std::shared_ptr<const Function> Get() const {
    std::lock_guard lk(mutex_);
    return fn_;
  }

  bool IsSet() const { return Get() != nullptr; }

  // Calls the current callable; false when none is set. A clear followed by a wait for the
  // callbacks elsewhere sees a call that read the callable before it (client_code::Handover).
  template <class... A>
  bool Invoke(A&&... args) const {
    client_code::Handover handover;
    auto fn = Get();
    if (!fn) return false;
    client_code::Scope scope(what_);
    handover.Release();
    std::invoke(*fn, std::forward<A>(args)...);
    return true;
  }

 private:
  const char* const what_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> fn_;
};

}  // namespace paneforge
