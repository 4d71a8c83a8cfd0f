#include "logger/unity_callback_sink.h"

#include <string>

#include "utils/exit_gate/exit_gate.h"
namespace Ombrivance {

void UnityCallbackSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (callback_ == nullptr) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string text(formatted.data(), formatted.size());
  const std::string loggerName(msg.logger_name.data(), msg.logger_name.size());
  Utils::ExitGate::Outside client;
  callback_(static_cast<int>(msg.level), loggerName.c_str(), msg.source.funcname ? msg.source.funcname : "",
            msg.source.filename ? msg.source.filename : "", msg.source.line, text.c_str());
}

}  // namespace Ombrivance
