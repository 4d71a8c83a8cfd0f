#pragma once

#include <string>
#include <string_view>

namespace Ombrivance::Log {

// Turns a compiler's pretty function signature into the qualified function name the log
// lines carry ("Ombrivance::Utils::ProcessWrapper::Start", "create_process",
// "YAML::DecodeValue"). Lambdas report the function they are written in.
std::string TrimFunctionName(std::string_view prettyFunction);

}  // namespace Ombrivance::Log

// Qualified name of the enclosing function, computed once per call site.
#define OMB_FUNCTION_NAME                                                          \
  ([](const char* pretty_) -> const char* {                                        \
    static const std::string trimmed_ = ::Ombrivance::Log::TrimFunctionName(pretty_); \
    return trimmed_.c_str();                                                       \
  }(__PRETTY_FUNCTION__))
