// Records the exact formatted lines an spdlog logger emits, for tests of any component.
//
//   testsupport::LogCapture logs;                 // the default logger, pattern "[%n] [%l] %v"
//   testsupport::LogCapture rur("RUR");           // a named logger
//   ... run the code ...
//   EXPECT_TRUE(logs.contains("[RUR] [info] Log initialized"));
//   EXPECT_THAT(logs.lines(), testing::Contains(...));
//
// The first capture on a logger adds one sink to it (beside its own sinks) that stays; captures
// join and leave that sink, so a capture may end while other threads still log. It sees every
// message the logger lets through at its level, before any filtering another sink does. A logger
// created after the capture (a replaced default logger) is not followed: call reattach() after
// such a replacement. The first capture changes the logger's sink list, so create it before the
// threads that log. A logger whose sink list must not change at all is reached through its own
// place for a sink instead (a SinkPlace, as the perception logger's in perception_log_capture.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace testsupport {

class LogCaptureSink;

// A logger's own place for one sink. Every capture of a place (by name) joins the one sink
// installed there, and installs it again when it starts, should something else have taken it.
struct SinkPlace {
  std::string name;
  std::function<void(std::shared_ptr<spdlog::sinks::sink>)> install;
};

class LogCapture {
 public:
  static constexpr const char* kDefaultPattern = "[%n] [%l] %v";

  // loggerName empty: the default logger. Throws std::runtime_error when the named logger
  // is not registered (or there is no default logger). `level`, when given, is set on the
  // logger for the capture's lifetime (the previous level comes back on destruction).
  explicit LogCapture(std::string loggerName = {}, std::string pattern = kDefaultPattern,
                      std::optional<spdlog::level::level_enum> level = std::nullopt);
  // Attaches to a logger object directly (need not be registered).
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger, std::string pattern = kDefaultPattern,
                      std::optional<spdlog::level::level_enum> level = std::nullopt);
  explicit LogCapture(const SinkPlace& place, std::string pattern = kDefaultPattern);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Attaches to the logger now registered under the name (or the current default logger);
  // lines recorded so far are kept. No-op when already attached to that logger.
  void reattach();
  void detach();

  // From now on, records that spdlog replays inside a backtrace dump are left out; the dump's
  // "Backtrace Start"/"Backtrace End" lines are still recorded.
  void skipBacktraceReplays();

  // Every line recorded so far, in order, without line ends.
  std::vector<std::string> lines() const;
  std::size_t size() const;
  void clear();

  // Exact matches.
  bool contains(std::string_view line) const;
  std::size_t count(std::string_view line) const;
  // Lines holding `part` anywhere.
  bool containsSubstring(std::string_view part) const;
  std::size_t countSubstring(std::string_view part) const;
  std::vector<std::string> linesContaining(std::string_view part) const;
  // Index of the first exact match at or after `from`.
  std::optional<std::size_t> indexOf(std::string_view line, std::size_t from = 0) const;
  // True when each line occurs exactly, in this order (other lines may lie between).
  bool containsInOrder(const std::vector<std::string>& ordered) const;

  // Blocks until a line equal to `line` (or, for the Substring form, holding it) has been
  // recorded, or `guard` real time has passed. For output from other threads.
  bool waitFor(std::string_view line, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;
  bool waitForSubstring(std::string_view part,
                        std::chrono::milliseconds guard = std::chrono::seconds(10)) const;

  // All lines joined with "\n", for failure messages.
  std::string dump() const;

 private:
  std::shared_ptr<spdlog::logger> resolve() const;
  void attachTo(std::shared_ptr<spdlog::logger> logger);

  std::string loggerName_;
  bool byName_ = true;
  std::optional<SinkPlace> place_;
  std::optional<spdlog::level::level_enum> level_;
  std::optional<spdlog::level::level_enum> previousLevel_;
  std::shared_ptr<LogCaptureSink> sink_;
  std::weak_ptr<spdlog::logger> attached_;
};

}  // namespace testsupport
