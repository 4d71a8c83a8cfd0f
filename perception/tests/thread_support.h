// Helpers shared by the perception runtime tests: condition waits, thread names, a gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/eventually.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace threads {

// Waits on real time with a generous guard; returns the condition's final value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds guard = std::chrono::seconds(10)) {
  return testsupport::Eventually(condition, guard);
}

// The platform's description of the calling thread.
inline std::string CurrentThreadName() {
  w32::LPWSTR text = nullptr;
  if (w32::FAILED(w32::GetThreadDescription(w32::GetCurrentThread(), &text)) || text == nullptr) return {};
  std::string name = w32::ToUtf8(std::u16string(text));
  w32::LocalFree(text);
  return name;
}

// A one-shot gate a callback can block on.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds guard = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, guard, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lk(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace threads
