// The log sink that hands records to the client's callback.
#pragma once

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "quorvane/perception.h"

namespace Ombrivance {

// Hands every record, formatted with spdlog's default pattern, to the client's C callback.
class UnityCallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit UnityCallbackSink(LogCallback callback) : callback_(callback) {}
  ~UnityCallbackSink() override = default;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  LogCallback callback_;
};

}  // namespace Ombrivance
