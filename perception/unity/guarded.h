// The export guard of the perception library.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <yaml-cpp/exceptions.h>

#include "logger/logger.h"

// Every export whose body can throw runs it through Guarded: nothing thrown crosses the C
// boundary, the client gets the export's neutral value and the log gets one error line.

namespace Ombrivance {

// Names the export on its error line. Most lines read "<export> failed: <reason>"; an export
// whose line has always read "<lead>: <reason>" names that lead as well.
struct ExportName {
  ExportName(const char* exportName) : name(exportName) {}  // NOLINT: a plain name is the usual case
  ExportName(const char* exportName, const char* failureLead) : name(exportName), lead(failureLead) {}

  // The export that installs the client's log sink: a failure there has nowhere to be reported.
  static ExportName Unlogged(const char* exportName) {
    ExportName n(exportName);
    n.logged = false;
    return n;
  }

  // An export whose failures have always been critical lines, followed by the backtrace that led
  // to them: a document the YAML parser refused reads "YAML parsing error: <reason>", any other
  // failure "Error in <export>: <reason>".
  static ExportName Critical(const char* exportName) {
    ExportName n(exportName);
    n.critical = true;
    return n;
  }

  const char* name;
  const char* lead = nullptr;
  bool logged = true;
  bool critical = false;
};

namespace Detail {

// Where the export called the guard, from __builtin_FILE/__builtin_LINE (clang 14 with libstdc++ has
// no std::source_location).
struct CallSite {
  const char* file;
  int line;
};

enum class Failure { kYaml, kException, kUnknown };

inline void LogExportFailure(const ExportName& e, Failure failure, const char* reason, const CallSite& where) {
  if (!e.logged) return;
  const spdlog::source_loc loc{where.file, where.line, e.name};
  if (e.critical) {
    auto& logger = Logger::GetInstance();
    if (failure == Failure::kYaml) {
      logger.Log(loc, spdlog::level::critical, "YAML parsing error: {}", reason);
    } else if (failure == Failure::kException) {
      logger.Log(loc, spdlog::level::critical, "Error in {}: {}", e.name, reason);
    } else {
      logger.Log(loc, spdlog::level::critical, "Unknown error in {}", e.name);
    }
    logger.DumpBacktrace();
  } else if (e.lead != nullptr) {
    Logger::GetInstance().Log(loc, spdlog::level::err, "{}: {}", e.lead, reason);
  } else {
    Logger::GetInstance().Log(loc, spdlog::level::err, "{} failed: {}", e.name, reason);
  }
}

template <typename Body>
bool RunGuarded(const ExportName& e, Body&& body, const CallSite& where) {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const YAML::Exception& ex) {
    LogExportFailure(e, Failure::kYaml, ex.what(), where);
  } catch (const std::exception& ex) {
    LogExportFailure(e, Failure::kException, ex.what(), where);
  } catch (...) {
    LogExportFailure(e, Failure::kUnknown, "unknown exception", where);
  }
  return false;
}

}  // namespace Detail

// Returns what `body` returns, or `neutral` when it throws.
template <typename Neutral, typename Body, typename Result = std::invoke_result_t<Body&>>
Result Guarded(const ExportName& e, Neutral neutral, Body&& body, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
  static_assert(!std::is_void_v<Result>, "a body without a result takes the two-argument Guarded");
  Result result = static_cast<Result>(neutral);
  Detail::RunGuarded(e, [&] { result = body(); }, {file, line});
  return result;
}

// For exports without a result.
template <typename Body>
void Guarded(const ExportName& e, Body&& body, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Detail::RunGuarded(e, std::forward<Body>(body), {file, line});
}

}  // namespace Ombrivance
