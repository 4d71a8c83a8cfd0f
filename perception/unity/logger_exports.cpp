#include <memory>

#include "logger/logger.h"
#include "logger/unity_callback_sink.h"
#include "quorvane/perception.h"

QV_PERCEPTION_API void native_register_log_callbacks(LogCallback callback) {
  try {
    Ombrivance::Logger::GetInstance().AddOrReplaceSink(Ombrivance::LogSinkKind::kCallback,
                                                       std::make_shared<Ombrivance::UnityCallbackSink>(callback));
  } catch (...) {
    // Nothing to report to: the client's sink is what failed to install.
  }
}
