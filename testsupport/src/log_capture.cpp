#include "testsupport/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace testsupport {

class LogCaptureSink final : public spdlog::sinks::sink {
 public:
  explicit LogCaptureSink(const std::string& pattern)
      : formatter_(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "")) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (skipReplays_) {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // spdlog's own markers around a dump.
        if (text == "****************** Backtrace Start ******************") {
          inReplay_ = true;
        } else if (text == "****************** Backtrace End ********************") {
          inReplay_ = false;
        } else if (inReplay_) {
          return;
        }
      }
      formatter_->format(msg, buf);
      lines_.emplace_back(buf.data(), buf.size());
    }
    cv_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> lk(mu_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "");
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard<std::mutex> lk(mu_);
    formatter_ = std::move(f);
  }

  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  void skipReplays() {
    std::lock_guard<std::mutex> lk(mu_);
    skipReplays_ = true;
  }
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds guard, Pred pred) const {
    std::unique_lock<std::mutex> lk(mu_);
    // A real-time guard only; the condition ends the wait.
    return cv_.wait_for(lk, guard, [&] { return std::any_of(lines_.begin(), lines_.end(), pred); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<std::string> lines_;
  bool skipReplays_ = false;
  bool inReplay_ = false;
};

namespace {

// Stays in a logger's sink list for good once a capture has used it, so captures come and go
// without touching that list while other threads log through it.
class CaptureDispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : targets_) t->log(msg);
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : targets_) t->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : targets_) t->set_formatter(f->clone());
  }
  void add(const std::shared_ptr<LogCaptureSink>& t) {
    std::lock_guard<std::mutex> lk(mu_);
    if (std::find(targets_.begin(), targets_.end(), t) == targets_.end()) targets_.push_back(t);
  }
  void remove(const std::shared_ptr<LogCaptureSink>& t) {
    std::lock_guard<std::mutex> lk(mu_);
    targets_.erase(std::remove(targets_.begin(), targets_.end(), t), targets_.end());
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<LogCaptureSink>> targets_;
};

std::shared_ptr<CaptureDispatchSink> DispatcherOf(spdlog::logger& logger, bool create) {
  auto& sinks = logger.sinks();
  for (auto& s : sinks)
    if (auto d = std::dynamic_pointer_cast<CaptureDispatchSink>(s)) return d;
  if (!create) return nullptr;
  auto d = std::make_shared<CaptureDispatchSink>();
  sinks.push_back(d);
  return d;
}

// The one dispatch sink of each named place.
std::shared_ptr<CaptureDispatchSink> DispatcherOf(const std::string& place) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<CaptureDispatchSink>> places;
  std::lock_guard<std::mutex> lk(mu);
  auto& d = places[place];
  if (!d) d = std::make_shared<CaptureDispatchSink>();
  return d;
}

}  // namespace

LogCapture::LogCapture(const SinkPlace& place, std::string pattern)
    : loggerName_(place.name), byName_(false), place_(place), sink_(std::make_shared<LogCaptureSink>(pattern)) {
  auto d = DispatcherOf(place_->name);
  place_->install(d);
  d->add(sink_);
}

LogCapture::LogCapture(std::string loggerName, std::string pattern,
                       std::optional<spdlog::level::level_enum> level)
    : loggerName_(std::move(loggerName)), level_(level), sink_(std::make_shared<LogCaptureSink>(pattern)) {
  auto logger = resolve();
  if (!logger)
    throw std::runtime_error(loggerName_.empty() ? "LogCapture: no default logger"
                                                 : "LogCapture: no logger named " + loggerName_);
  attachTo(std::move(logger));
}

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger, std::string pattern,
                       std::optional<spdlog::level::level_enum> level)
    : byName_(false), level_(level), sink_(std::make_shared<LogCaptureSink>(pattern)) {
  if (!logger) throw std::runtime_error("LogCapture: null logger");
  loggerName_ = logger->name();
  attachTo(std::move(logger));
}

LogCapture::~LogCapture() { detach(); }

std::shared_ptr<spdlog::logger> LogCapture::resolve() const {
  if (!byName_) return attached_.lock();
  return loggerName_.empty() ? spdlog::default_logger() : spdlog::get(loggerName_);
}

void LogCapture::attachTo(std::shared_ptr<spdlog::logger> logger) {
  DispatcherOf(*logger, true)->add(sink_);
  if (level_) {
    previousLevel_ = logger->level();
    logger->set_level(*level_);
  }
  attached_ = logger;
}

void LogCapture::detach() {
  if (place_) {
    DispatcherOf(place_->name)->remove(sink_);
    return;
  }
  auto logger = attached_.lock();
  attached_.reset();
  if (!logger) return;
  if (auto d = DispatcherOf(*logger, false)) d->remove(sink_);
  if (previousLevel_) logger->set_level(*previousLevel_);
  previousLevel_.reset();
}

void LogCapture::reattach() {
  if (place_) {
    auto d = DispatcherOf(place_->name);
    place_->install(d);
    d->add(sink_);
    return;
  }
  auto current = resolve();
  if (current && current == attached_.lock()) return;
  detach();
  if (current) attachTo(std::move(current));
}

void LogCapture::skipBacktraceReplays() { sink_->skipReplays(); }

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }
std::size_t LogCapture::size() const { return sink_->snapshot().size(); }
void LogCapture::clear() { sink_->clear(); }

bool LogCapture::contains(std::string_view line) const { return count(line) > 0; }

std::size_t LogCapture::count(std::string_view line) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool LogCapture::containsSubstring(std::string_view part) const { return countSubstring(part) > 0; }

std::size_t LogCapture::countSubstring(std::string_view part) const { return linesContaining(part).size(); }

std::vector<std::string> LogCapture::linesContaining(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

std::optional<std::size_t> LogCapture::indexOf(std::string_view line, std::size_t from) const {
  auto all = lines();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i] == line) return i;
  return std::nullopt;
}

bool LogCapture::containsInOrder(const std::vector<std::string>& ordered) const {
  auto all = lines();
  std::size_t at = 0;
  for (auto& want : ordered) {
    while (at < all.size() && all[at] != want) ++at;
    if (at == all.size()) return false;
    ++at;
  }
  return true;
}

bool LogCapture::waitFor(std::string_view line, std::chrono::milliseconds guard) const {
  return sink_->waitUntil(guard, [&](const std::string& l) { return l == line; });
}

bool LogCapture::waitForSubstring(std::string_view part, std::chrono::milliseconds guard) const {
  return sink_->waitUntil(guard, [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::string LogCapture::dump() const {
  std::string out;
  for (auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace testsupport
