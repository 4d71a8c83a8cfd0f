// One CSV file written through an asynchronous logger. Every writer of the process shares one
// queue of 8,192 lines and one worker thread; a full queue makes the writing thread wait. The file
// itself is written through the library's stream writer: a failed write (a full disk, a file gone)
// ends that file's rows, is logged once for the file and makes Close report failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

namespace spdlog::details {
class thread_pool;
}

namespace Ombrivance::Tools {

class CsvFileSink;

class CSVAsyncWriter {
 public:
  static constexpr std::size_t kQueueSize = 8192;  // the library's one writer pool

  // Creates or empties the file and queues its header line. Throws when a writer on the same
  // path is alive or the file cannot be opened.
  CSVAsyncWriter(const std::filesystem::path& path, const std::vector<std::string>& headers);
  // Returns once every row queued before it is in the file and the file is closed.
  ~CSVAsyncWriter();
  CSVAsyncWriter(const CSVAsyncWriter&) = delete;
  CSVAsyncWriter& operator=(const CSVAsyncWriter&) = delete;

  // Formats the row once, on the stack (a row longer than the buffer's own 500 bytes takes the heap).
  // No buffer is kept per thread: a thread-local with a destructor would keep the library mapped
  // after its host unloads it, for as long as the host's thread lives.
  template <typename... Args>
  void WriteRow(const Args&... values) {
    if (sizeof...(Args) != header_count_) throw std::runtime_error("Number of arguments does not match the number of headers");
    if (closed_.load(std::memory_order_relaxed)) return;
    fmt::memory_buffer row;
    auto out = fmt::appender(row);
    bool first = true;
    // The "{}" presentation of each value, compiled: no format text is parsed per row.
    ((first ? (void)(first = false) : (void)(row.push_back(',')), fmt::format_to(out, FMT_COMPILE("{}"), values)), ...);
    logger_->info(std::string_view(row.data(), row.size()));
  }

  // Returns once every row queued before it is in the file and the file is closed: true when the
  // file received every line. Rows written afterwards are dropped. A second call answers the same;
  // the library's end closes a writer nobody closed, and its owner's call may come beside that one.
  bool Close();

  std::size_t HeaderCount() const { return header_count_; }
  const std::string& Name() const { return name_; }

  // Lines waiting in the shared queue; 0 before the first writer of the process.
  static std::int32_t GetQueueSize();

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
  std::size_t header_count_ = 0;
  std::weak_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<CsvFileSink> sink_;
  std::mutex closeMutex_;
  std::atomic<bool> closed_{false};
  bool complete_ = false;  // under closeMutex_
};

}  // namespace Ombrivance::Tools
