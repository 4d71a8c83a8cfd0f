// The engine's log lines. They go to spdlog's default logger; once spdlog's registry has gone at
// exit, to the default logger it held last, which is kept for the process's life: the program's
// own exit code may still call the exports, and the engine's exit work runs after it.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace vlog {

spdlog::logger* Logger() noexcept;
std::shared_ptr<spdlog::logger> DefaultLogger();
bool should_log(spdlog::level::level_enum level);

// spdlog's registry through the one place that knows whether it still lives: in a program that
// loads this library at run time, the registry goes at exit before the program's own exit code
// runs, which may still call the exports. Once it has gone these keep the default logger here
// and leave the registry alone.
void SetDefaultLogger(std::shared_ptr<spdlog::logger> logger);
bool IsDefaultLogger(const spdlog::logger* logger);
// The registry's periodic flush of every logger (zero: none); nothing once it has gone, when the
// loggers flush on their own lines.
void FlushEvery(std::chrono::seconds interval);
// Undoes what this library put into the registry, for an unload that leaves the registry (whose
// library stays loaded) behind: `logger`, when it is the default, gives way to the default the
// registry had when this library first came to it, and its name leaves the registry.
void ForgetLogger(const std::shared_ptr<spdlog::logger>& logger);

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
