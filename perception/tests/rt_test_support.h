// Helpers shared by the perception runtime tests: log capture and condition waits.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace rt {

// Every line of the perception logger as "[level] text", kept from construction on.
class LogCapture {
 public:
  LogCapture() {
    static auto sink = [] {
      auto s = std::make_shared<Sink>();
      s->set_pattern("[%l] %v");
      Ombrivance::Logger::GetInstance().AddOrReplaceSink(Ombrivance::LogSinkKind::kCallback, s);
      return s;
    }();
    std::lock_guard lk(Mutex());
    Buffer().clear();
  }
  std::string Text() const {
    std::lock_guard lk(Mutex());
    return Buffer();
  }
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }
  std::size_t Count(const std::string& line) const {
    const std::string t = Text();
    std::size_t n = 0;
    for (std::size_t pos = t.find(line); pos != std::string::npos; pos = t.find(line, pos + line.size())) ++n;
    return n;
  }
  bool InOrder(const std::vector<std::string>& lines) const {
    const std::string t = Text();
    std::size_t pos = 0;
    for (const auto& l : lines) {
      pos = t.find(l, pos);
      if (pos == std::string::npos) return false;
      pos += l.size();
    }
    return true;
  }

 private:
  // Formats under spdlog's sink lock and appends under the capture's own lock, which readers take.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::lock_guard lk(Mutex());
      Buffer().append(formatted.data(), formatted.size());
    }
    void flush_() override {}
  };
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& Buffer() {
    static std::string s;
    return s;
  }
};

// Waits on real time with a generous guard; returns the condition's final value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds guard = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::yield();
  }
  return true;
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

}  // namespace rt
