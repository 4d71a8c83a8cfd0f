#include "logger/logger.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace Ombrivance {
namespace Log {

// One fixed place in the spdlog logger's sink list. The sink installed in it can be swapped
// while other threads log; a record in flight finishes on the sink it started on.
class SlotSink final : public spdlog::sinks::sink {
 public:
  SlotSink() { set_level(spdlog::level::trace); }

  void log(const spdlog::details::log_msg& msg) override {
    auto inner = Get();
    if (inner && inner->should_log(msg.level)) inner->log(msg);
  }
  void flush() override {
    if (auto inner = Get()) inner->flush();
  }
  void set_pattern(const std::string& pattern) override {
    if (auto inner = Get()) inner->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    if (auto inner = Get()) inner->set_formatter(std::move(formatter));
  }

  spdlog::sink_ptr Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_;
  }
  void Set(spdlog::sink_ptr sink) {
    spdlog::sink_ptr old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::exchange(inner_, std::move(sink));
    }
    // `old` is released here, outside the lock, once no record in flight holds it.
  }

 private:
  mutable std::mutex mutex_;
  spdlog::sink_ptr inner_;
};

}  // namespace Log

Logger& Logger::GetInstance() {
  // Kept alive until the process ends on purpose: singletons that log from their
  // destructors at exit must still find it.
  static Logger* instance = [] {
    auto* logger = new Logger("quorvane");
    logger->ApplyDefaults();
    return logger;
  }();
  return *instance;
}

namespace Log {
spdlog::logger& LibraryLogger() { return Logger::GetInstance().Raw(); }
}  // namespace Log

Logger::Logger(const std::string& name) {
  std::vector<spdlog::sink_ptr> places;
  for (std::size_t i = 0; i < kMaxSinks; ++i) {
    slots_.push_back(std::make_shared<Log::SlotSink>());
    places.push_back(slots_.back());
  }
  logger_ = std::make_unique<spdlog::logger>(name, places.begin(), places.end());
  sinkTable_.max_load_factor(1.0f);
  sinkTable_.rehash(8);
}

Logger::~Logger() = default;

void Logger::ApplyDefaults() {
  FlushOn(spdlog::level::critical);
  logger_->enable_backtrace(64);
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(spdlog::level::debug);
  AddOrReplaceSink(LogSinkKind::kConsole, console);
  // Only the sinks present now (the console) take this pattern; later sinks keep spdlog's default.
  logger_->set_pattern("[perception-quorvane] [%^%l%$] %v", spdlog::pattern_time_type::local);
}

void Logger::AddOrReplaceSink(LogSinkKind kind, spdlog::sink_ptr sink) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  const auto key = static_cast<std::uint8_t>(kind);
  auto it = sinkTable_.find(key);
  std::size_t index;
  if (it == sinkTable_.end()) {
    index = sinkTable_.size();
    if (index >= slots_.size()) return;  // three kinds, three places: cannot happen
    sinkTable_.emplace(key, index);
  } else {
    index = it->second;
  }
  slots_[index]->Set(std::move(sink));
}

void Logger::DropClientCallback() {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = sinkTable_.find(static_cast<std::uint8_t>(LogSinkKind::kCallback));
  if (it != sinkTable_.end()) slots_[it->second]->Set(nullptr);
}

void Logger::AddFileSink(const std::string& path, spdlog::level::level_enum level) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  sink->set_level(level);
  AddOrReplaceSink(LogSinkKind::kFile, sink);
}

void Logger::SetConsoleSink(spdlog::level::level_enum level, bool coloured) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(coloured ? spdlog::color_mode::automatic
                                                                             : spdlog::color_mode::never);
  sink->set_level(level);
  AddOrReplaceSink(LogSinkKind::kConsole, sink);
}

void Logger::SetLevel(spdlog::level::level_enum level) { logger_->set_level(level); }
void Logger::FlushOn(spdlog::level::level_enum level) { logger_->flush_on(level); }
void Logger::Flush() { logger_->flush(); }
void Logger::DumpBacktrace() { logger_->dump_backtrace(); }

void Logger::DumpBacktraceWithReason(const std::string& reason) {
  logger_->log(spdlog::source_loc{__FILE__, __LINE__, OMB_FUNCTION_NAME}, spdlog::level::trace,
               "Backtrace capture: {}", reason);
  DumpBacktrace();
}

std::vector<spdlog::sink_ptr> Logger::Sinks() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  std::vector<spdlog::sink_ptr> out;
  for (std::size_t i = 0; i < sinkTable_.size(); ++i) out.push_back(slots_[i]->Get());
  return out;
}

std::size_t Logger::SinkCount() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return sinkTable_.size();
}

spdlog::sink_ptr Logger::SinkOf(LogSinkKind kind) const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = sinkTable_.find(static_cast<std::uint8_t>(kind));
  return it == sinkTable_.end() ? nullptr : slots_[it->second]->Get();
}

}  // namespace Ombrivance
