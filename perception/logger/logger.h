// The perception library's process-wide logger and its sinks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "quorvane/perception_support.h"

namespace Ombrivance {

enum class LogSinkKind : std::uint8_t { kConsole = 1, kFile = 2, kCallback = 4 };

namespace Log {
class SlotSink;
}

// The process-wide logger of the perception library. It wraps one spdlog logger that is
// kept out of spdlog's registry; a later sink of a kind replaces the earlier one in place.
class Logger {
 public:
  static Logger& GetInstance();

  explicit Logger(const std::string& name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void ApplyDefaults();
  void AddOrReplaceSink(LogSinkKind kind, spdlog::sink_ptr sink);
  // The library's own exit work runs after the client's exit code, whose state the client's log
  // callback may use: from there on records go to the other sinks only.
  void DropClientCallback();
  void AddFileSink(const std::string& path, spdlog::level::level_enum level);
  void SetConsoleSink(spdlog::level::level_enum level, bool coloured);
  void SetLevel(spdlog::level::level_enum level);
  void FlushOn(spdlog::level::level_enum level);
  void Flush();
  void DumpBacktrace();
  void DumpBacktraceWithReason(const std::string& reason);

  // Installed sinks in the order their kinds were first installed.
  std::vector<spdlog::sink_ptr> Sinks() const;
  std::size_t SinkCount() const;
  spdlog::sink_ptr SinkOf(LogSinkKind kind) const;

  spdlog::logger& Raw() { return *logger_; }
  const std::string& Name() const { return logger_->name(); }

  template <typename... Args>
  void Log(spdlog::source_loc loc, spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt,
           Args&&... args) {
    logger_->log(loc, level, fmt, std::forward<Args>(args)...);
  }

  // Number of sink places; one per kind.
  static constexpr std::size_t kMaxSinks = 3;

 private:
  std::unique_ptr<spdlog::logger> logger_;
  // The spdlog logger's sink list is fixed at creation: one place per kind, whose inner sink
  // is swapped under that place's own lock so logging threads never see the list change.
  std::vector<std::shared_ptr<Log::SlotSink>> slots_;
  mutable std::mutex tableMutex_;
  std::unordered_map<std::uint8_t, std::size_t> sinkTable_;
};

}  // namespace Ombrivance

// OMB_LOG and OMB_LOG_TRACE … OMB_LOG_ERROR come from the public header.
// A critical record is followed by the backtrace of the records that led to it.
#define OMB_LOG_CRITICAL(...)                              \
  do {                                                     \
    OMB_LOG(::spdlog::level::critical, __VA_ARGS__);       \
    ::Ombrivance::Logger::GetInstance().DumpBacktrace();   \
  } while (0)
