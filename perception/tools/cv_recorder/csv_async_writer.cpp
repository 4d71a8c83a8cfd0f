#include "tools/cv_recorder/csv_async_writer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/async.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "logger/async_pool.h"
#include "logger/logger.h"
#include "utils/file_utils/file_writer.h"

namespace Ombrivance::Tools {

// The file of one writer. Lines are gathered and handed to the system a few kilobytes at a time
// and at every flush; each line ends with CR LF as stored recordings do, whatever pattern the
// logger is given. Only the pool's worker writes, and Close runs after the worker has passed the
// file's last message.
class CsvFileSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kChunk = 8192;

  explicit CsvFileSink(std::string name) : name_(std::move(name)) {
    const auto slash = name_.find_last_of("\\/");
    if (slash != std::string::npos && slash > 0) Utils::CreateFolders(name_.substr(0, slash));
    if (!file_.Open(name_))
      throw std::runtime_error(fmt::format("Failed opening file {} for writing: {}", name_,
                                           Utils::FileErrorText(file_.Error())));
    buffer_.reserve(2 * kChunk);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    buffer_.append(msg.payload.data(), msg.payload.size());
    buffer_.append("\r\n", 2);
    if (buffer_.size() >= kChunk) WriteOut();
  }
  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) WriteOut();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Writes what is left and closes the file; true when every line reached it.
  bool Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      WriteOut();
      closed_ = true;
      file_.Close();
      Report();
    }
    return !file_.Failed();
  }

 private:
  void WriteOut() {
    if (buffer_.empty()) return;
    // After a failure the rows have nowhere to go; the file keeps the lines written before it.
    file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    Report();
  }
  // One error line per file, at its first failure.
  void Report() {
    if (!file_.Failed() || reported_) return;
    reported_ = true;
    OMB_LOG_ERROR("Failed to write csv file {}: {}", name_, Utils::FileErrorText(file_.Error()));
  }

  std::mutex mutex_;
  const std::string name_;
  Utils::StreamFile file_;
  std::string buffer_;
  bool closed_ = false;
  bool reported_ = false;
};

namespace {

// Tells which fence lines the pool's worker has reached. The worker takes one message at a time in
// the order they were posted and lets go of a message, and of the logger it holds, before taking
// the next: once a fence posted behind a file's last message is reached, the worker holds nothing
// of that file any more.
class FenceSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const std::uint64_t ticket = std::stoull(std::string(msg.payload.data(), msg.payload.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    reached_.insert(ticket);
    changed_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void WaitFor(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reached_.count(ticket) != 0; });
    reached_.erase(ticket);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::uint64_t> reached_;
};

// Returns once the pool's worker has passed every message posted before the call. One fence logger
// per pool, kept for the life of the process, so that no fence is ever released by the worker.
void PassWorker(const std::shared_ptr<spdlog::details::thread_pool>& pool) {
  struct Fence {
    std::weak_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<FenceSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
  };
  static std::mutex mutex;
  static auto* fences = new std::map<const spdlog::details::thread_pool*, Fence>;
  static std::uint64_t next = 0;
  Fence fence;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Fence& f = (*fences)[pool.get()];
    if (!f.logger || f.pool.lock() != pool) {
      f.pool = pool;
      f.sink = std::make_shared<FenceSink>();
      f.logger = std::make_shared<spdlog::async_logger>("", f.sink, pool, spdlog::async_overflow_policy::block);
      f.logger->set_level(spdlog::level::info);
    }
    fence = f;
    ticket = ++next;
  }
  fence.logger->info("{}", ticket);
  fence.sink->WaitFor(ticket);
}

}  // namespace

namespace {

// The writers alive, by file: one writer per path, and the library's end closes those nobody
// closed (a recording the client never stopped), so every row accepted reaches its file.
struct Writers {
  std::mutex mutex;
  std::map<std::string, CSVAsyncWriter*> open;
};

// Never destroyed: a host's exit code may still stop a recording after the program's statics went.
Writers& Live() {
  static Writers& writers = *[] {
    auto* w = new Writers;
    AsyncPool::AtEnd([] {
      std::lock_guard<std::mutex> lock(Live().mutex);
      for (auto& [name, writer] : Live().open) writer->Close();
    });
    return w;
  }();
  return writers;
}

}  // namespace

CSVAsyncWriter::CSVAsyncWriter(const std::filesystem::path& path, const std::vector<std::string>& headers)
    : name_(path.string()) {
  std::shared_ptr<spdlog::details::thread_pool> pool = AsyncPool::Get();
  if (!pool) throw std::runtime_error("The library has ended: no CSV writer for " + name_);
  {
    std::lock_guard<std::mutex> lock(Live().mutex);
    if (!Live().open.emplace(name_, this).second)
      throw std::runtime_error("A CSV writer for " + name_ + " already exists");
  }
  try {
    pool_ = pool;
    sink_ = std::make_shared<CsvFileSink>(name_);
    logger_ = std::make_shared<spdlog::async_logger>(name_, sink_, pool, spdlog::async_overflow_policy::block);
    header_count_ = headers.size();
    logger_->set_level(spdlog::level::info);
    logger_->info(fmt::format("{}", fmt::join(headers, ",")));
    logger_->flush();
  } catch (...) {
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().open.erase(name_);
    throw;
  }
}

bool CSVAsyncWriter::Close() {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (closed_.load()) return complete_;
  closed_.store(true);
  logger_->flush();
  if (auto pool = pool_.lock()) PassWorker(pool);
  complete_ = sink_->Close();
  return complete_;
}

// The logger's last reference is dropped here, after the worker has let go of every row and of the
// flush, so the file is complete and closed when the destructor returns.
CSVAsyncWriter::~CSVAsyncWriter() {
  if (!logger_) return;
  {
    // Out of the list first: the library's end closes only writers that stay alive meanwhile.
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().open.erase(name_);
  }
  try {
    Close();
  } catch (...) {
  }
  logger_.reset();
}

std::int32_t CSVAsyncWriter::GetQueueSize() {
  auto pool = AsyncPool::Current();
  return pool ? static_cast<std::int32_t>(pool->queue_size()) : 0;
}

}  // namespace Ombrivance::Tools
