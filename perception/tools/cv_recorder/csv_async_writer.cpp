#include "tools/cv_recorder/csv_async_writer.h"

#include <mutex>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "utils/file_utils/native_path.h"

namespace Ombrivance::Tools {

CSVAsyncWriter::CSVAsyncWriter(const std::filesystem::path& path, const std::vector<std::string>& headers)
    : name_(path.string()) {
  if (spdlog::get(name_)) throw std::runtime_error("A CSV writer for " + name_ + " already exists");
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    auto& registry = spdlog::details::registry::instance();
    std::lock_guard<std::recursive_mutex> lock(registry.tp_mutex());
    pool = registry.get_tp();
    if (!pool) {
      pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
      registry.set_tp(pool);
    }
  }
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(Utils::NativePathOf(name_), true);
  logger_ = std::make_shared<spdlog::async_logger>(name_, std::move(sink), pool, spdlog::async_overflow_policy::block);
  spdlog::register_logger(logger_);
  header_count_ = headers.size();
  // Stored recordings end their lines as Windows does.
  logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
  logger_->set_level(spdlog::level::info);
  logger_->info(fmt::format("{}", fmt::join(headers, ",")));
  logger_->flush();
}

CSVAsyncWriter::~CSVAsyncWriter() {
  if (logger_) logger_->flush();
  logger_.reset();
  spdlog::drop(name_);
}

std::int32_t CSVAsyncWriter::GetQueueSize() {
  auto pool = spdlog::thread_pool();
  return pool ? static_cast<std::int32_t>(pool->queue_size()) : 0;
}

}  // namespace Ombrivance::Tools
