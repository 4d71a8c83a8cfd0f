#include "observability/metrics/metrics_collector/metrics_collector.h"

#include <chrono>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "logger/logger.h"
#include "observability/observability_manager.h"
#include "utils/file_utils/native_path.h"
#include "utils/system_utils/system_utils.h"

namespace Ombrivance::Observability {

MetricsCollector::MetricsCollector() { Logger::GetInstance(); }

MetricsCollector::~MetricsCollector() {
  Stop();
  logger_.reset();
}

bool MetricsCollector::Initialize(const Config& config) {
  config_ = config;
  auto logger = std::make_unique<Logger>("metrics");
  if (config_.metrics_to_console_enabled) {
    logger->AddOrReplaceSink(LogSinkKind::kConsole,
                             std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
  }
  if (config_.metrics_to_file_enabled) {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(Utils::NativePathOf(config_.metrics_file_path),
                                                                    false);
    file->set_pattern("%v");
    logger->AddOrReplaceSink(LogSinkKind::kFile, file);
  }
  const bool hasSink = logger->SinkCount() > 0;
  if (hasSink) {
    logger->Log(spdlog::source_loc{__FILE__, __LINE__, OMB_FUNCTION_NAME}, spdlog::level::info, "{}",
                "timestamp,metric,type,units,value,raw_values");
  }
  // The row writer belongs to the logger it writes to, so a later Initialize replaces both.
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
  logRows_ = hasSink;
  return true;
}

bool MetricsCollector::Initialize(const YAML::Node& node) {
  Config config = node.as<Config>();
  return Initialize(config);
}

void MetricsCollector::RegisterCallback(RowCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

bool MetricsCollector::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (running_.exchange(true)) return true;
  thread_ = paneforge::StoppableThread([this] { CollectLoop(); });
  OMB_LOG_INFO("Started metrics collector");
  return true;
}

bool MetricsCollector::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (!running_.load()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  thread_.Join();
  OMB_LOG_INFO("Stopped metrics collector");
  return true;
}

void MetricsCollector::CollectLoop() {
  try {
    Utils::SetThreadName("Algo-MetricCollector");
    while (running_.load()) {
      auto snapshot = ObservabilityManager::GetInstance().GetMetrics();
      std::unique_lock<std::mutex> lock(mutex_);
      for (const auto& [name, metric] : snapshot) {
        const std::string row = metric->ToCsvRow();
        if (logRows_) {
          logger_->Log(spdlog::source_loc{__FILE__, __LINE__, OMB_FUNCTION_NAME}, spdlog::level::info, "{}", row);
        }
        for (const auto& callback : callbacks_) callback(name, row);
      }
      // The interval is waited out whole unless Stop wakes the thread.
      wake_.wait_for(lock, std::chrono::seconds(config_.collect_interval_sec), [this] { return !running_.load(); });
      lock.unlock();
      snapshot.clear();
    }
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Metrics collector failed: {}", e.what());
  } catch (...) {
    OMB_LOG_ERROR("Metrics collector failed: unknown exception");
  }
}

}  // namespace Ombrivance::Observability
