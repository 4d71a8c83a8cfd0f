// A value and the lock that guards it: the value is reached only under its lock.
#pragma once

#include <mutex>
#include <utility>

namespace paneforge {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> g(mutex_);
    value_ = std::move(value);
  }
  // Runs fn(value) under the lock and gives back its result.
  template <class Fn>
  decltype(auto) With(Fn&& fn) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) With(Fn&& fn) const {
    std::lock_guard<std::mutex> g(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  // The value without the lock, for a writer that holds what serialises all writers: nothing
  // can change it while that writer reads.
  const T& WriterView() const { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace paneforge
