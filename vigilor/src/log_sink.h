// The service's rotating log file. Every file is opened without following a link, at start and at
// every rotation, so a link planted in the log folder later is never written through.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "w32/types.h"

namespace vigilor {

// `base` ("…\vigilor.log") and up to `maxFiles` older files ("…\vigilor.1.log" …); the current one
// is rotated when the next line would take it past `maxBytes`, as spdlog's rotating sink does.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(std::u16string base, std::size_t maxBytes, std::size_t maxFiles);
  ~RotatingLogSink() override;
  RotatingLogSink(const RotatingLogSink&) = delete;
  RotatingLogSink& operator=(const RotatingLogSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::u16string NameOf(std::size_t index) const;
  void Open(bool truncate);
  void Close();
  std::size_t FileSize() const;
  void Rotate();

  std::u16string base_;
  std::size_t maxBytes_;
  std::size_t maxFiles_;
  w32::HANDLE file_;
  std::size_t size_ = 0;
};

}  // namespace vigilor
