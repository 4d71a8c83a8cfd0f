// The engine's log lines. They go to spdlog's default logger; once spdlog's registry has gone at
// exit, to the default logger it held last, which is kept for the process's life: the program's
// own exit code may still call the exports, and the engine's exit work runs after it.
#pragma once

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace vlog {

spdlog::logger* Logger() noexcept;
std::shared_ptr<spdlog::logger> DefaultLogger();
bool should_log(spdlog::level::level_enum level);

template <class... Args>
void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Logger()->log(level, fmt, std::forward<Args>(args)...);
}
template <class T>
void log(spdlog::level::level_enum level, const T& msg) {
  Logger()->log(level, msg);
}

#define VLOG_LEVEL_FUNCTION(name)                                                 \
  template <class... Args>                                                        \
  void name(spdlog::format_string_t<Args...> fmt, Args&&... args) {               \
    Logger()->name(fmt, std::forward<Args>(args)...);                             \
  }                                                                               \
  template <class T>                                                              \
  void name(const T& msg) {                                                       \
    Logger()->name(msg);                                                          \
  }
VLOG_LEVEL_FUNCTION(trace)
VLOG_LEVEL_FUNCTION(debug)
VLOG_LEVEL_FUNCTION(info)
VLOG_LEVEL_FUNCTION(warn)
VLOG_LEVEL_FUNCTION(error)
VLOG_LEVEL_FUNCTION(critical)
#undef VLOG_LEVEL_FUNCTION

}  // namespace vlog
