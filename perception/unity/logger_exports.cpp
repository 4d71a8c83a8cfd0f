#include <memory>

#include "logger/logger.h"
#include "logger/unity_callback_sink.h"
#include "quorvane/perception.h"
#include "unity/guarded.h"

QV_PERCEPTION_API void native_register_log_callbacks(LogCallback callback) {
  // Nothing to report to: the client's sink is what failed to install.
  Ombrivance::Guarded(Ombrivance::ExportName::Unlogged("native_register_log_callbacks"), [&] {
    Ombrivance::Logger::GetInstance().AddOrReplaceSink(Ombrivance::LogSinkKind::kCallback,
                                                       std::make_shared<Ombrivance::UnityCallbackSink>(callback));
  });
}
