// What the perception library shares with still-card, the program that ships beside it: the
// library's logger and its log macros, paths in the machine's native form and the built-in
// monitor's rectangle. The library's own headers take these from here, so they exist once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace Ombrivance {

namespace Log {

// Turns a compiler's pretty function signature into the qualified function name the log
// lines carry ("Ombrivance::Utils::ProcessWrapper::Start", "create_process",
// "YAML::DecodeValue"). Lambdas report the function they are written in.
std::string TrimFunctionName(std::string_view prettyFunction);

// The spdlog logger of the library's process-wide logger.
spdlog::logger& LibraryLogger();

}  // namespace Log

namespace Utils {

// Native form of a path given in the system code page.
std::string NativePathOf(const std::string& path);
std::filesystem::path FsPathOf(const std::string& path);

struct MonitorRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

// The built-in panel's desktop rectangle; empty when no monitor is the built-in one.
std::optional<MonitorRect> GetBuiltInMonitorRect();

}  // namespace Utils

}  // namespace Ombrivance

// Qualified name of the enclosing function, computed once per call site. Never destroyed: lines
// logged from the client's exit code, or while the process's statics go, still name their function.
#define OMB_FUNCTION_NAME                                                                                \
  ([](const char* pretty_) -> const char* {                                                              \
    static const std::string& trimmed_ = *new std::string(::Ombrivance::Log::TrimFunctionName(pretty_)); \
    return trimmed_.c_str();                                                                             \
  }(__PRETTY_FUNCTION__))

#define OMB_LOG(level_, ...)                                                                      \
  ::Ombrivance::Log::LibraryLogger().log(::spdlog::source_loc{__FILE__, __LINE__, OMB_FUNCTION_NAME}, \
                                         (level_), __VA_ARGS__)
#define OMB_LOG_TRACE(...) OMB_LOG(::spdlog::level::trace, __VA_ARGS__)
#define OMB_LOG_DEBUG(...) OMB_LOG(::spdlog::level::debug, __VA_ARGS__)
#define OMB_LOG_INFO(...) OMB_LOG(::spdlog::level::info, __VA_ARGS__)
#define OMB_LOG_WARN(...) OMB_LOG(::spdlog::level::warn, __VA_ARGS__)
#define OMB_LOG_ERROR(...) OMB_LOG(::spdlog::level::err, __VA_ARGS__)
