// The plug-in's file logger: one spdlog logger behind a duplicate filter, moved once into the
// session folder.
#include "virelith/support/logging.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>

#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
#include "virelith/support/log.h"

using namespace w32;

namespace paneforge {

namespace {

std::string NativeFileName(const std::u16string& windowsPath) {
  return std::filesystem::path(NativePath(windowsPath)).string();
}

// The duplicate filter in front of the log file. Its file is swapped under the filter's own lock,
// so a line logged on another thread while the log moves waits and lands in the old or the new
// file; the logger itself stays registered as the default throughout.
class LogFileSink : public spdlog::sinks::dup_filter_sink_mt {
 public:
  using spdlog::sinks::dup_filter_sink<std::mutex>::dup_filter_sink;

  // Runs `replace(oldFile)` with every log call held; the file it returns (with this sink's
  // pattern) receives all lines from then on.
  template <class Replace>
  void SwapFile(Replace&& replace) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::shared_ptr<spdlog::sinks::sink> file = sinks_.empty() ? nullptr : sinks_.front();
    sinks_.clear();
    auto next = replace(std::move(file));
    next->set_formatter(formatter_->clone());
    sinks_.push_back(std::move(next));
  }
};

std::mutex g_loggerMutex;
// Never destroyed: the program's exit code may still log through the plug-in.
std::shared_ptr<spdlog::logger>& g_logger = *new std::shared_ptr<spdlog::logger>;
// The logger InitializeLogger made and its filter; both outlive ShutdownLogger, as the library's
// default logger does.
std::shared_ptr<spdlog::logger>& g_fileLogger = *new std::shared_ptr<spdlog::logger>;
std::shared_ptr<LogFileSink>& g_fileSink = *new std::shared_ptr<LogFileSink>;
std::string& g_loggerName = *new std::string("RUR");

std::shared_ptr<spdlog::sinks::sink> OpenLogFile(const std::string& fileName, bool truncate) {
  const std::u16string path = JoinPath(GetDataFolder(), Utf8ToWide(fileName));
  return std::make_shared<spdlog::sinks::basic_file_sink_mt>(NativeFileName(path), truncate);
}

// At an unload, spdlog's registry (its library stays loaded) lets go of the logger made here:
// its sinks' code leaves with this library. At the process's end it stays, for whatever still logs.
void ForgetLoggerAtUnload() {
  if (w32::RtlDllShutdownInProgress()) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lk(g_loggerMutex);
    logger = std::exchange(g_fileLogger, nullptr);
    g_fileSink.reset();
    g_logger.reset();
  }
  if (logger) logger->flush();
  vlog::ForgetLogger(logger);
}

// Once per load of this library: its end runs the hook, and a next load registers it again.
void ForgetAtModuleEnd() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  w32::AtModuleEnd([] {
    ForgetLoggerAtUnload();
    registered.store(false);
  });
}

// A new logger `name` writing `file` behind the duplicate filter, made the default logger.
std::shared_ptr<spdlog::logger> InstallFileLogger(std::shared_ptr<spdlog::sinks::sink> file, const std::string& name) {
  auto filter = std::make_shared<LogFileSink>(std::chrono::seconds(5));
  filter->add_sink(std::move(file));
  auto logger = std::make_shared<spdlog::logger>(name, filter);
  {
    std::lock_guard<std::mutex> lk(g_loggerMutex);
    g_logger = logger;
    g_fileLogger = logger;
    g_fileSink = filter;
    g_loggerName = name;
  }
  vlog::SetDefaultLogger(logger);
  ForgetAtModuleEnd();
  return logger;
}

// Creates every missing level of `relative` below `base`.
void CreateFolderLevels(const std::u16string& base, std::u16string_view relative) {
  std::u16string path = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = relative.size();
    if (end > start) {
      path = JoinPath(path, relative.substr(start, end - start));
      CreateDirectoryW(path.c_str(), nullptr);  // an existing level is fine; the move reports the rest
    }
    start = end + 1;
  }
}

}  // namespace

void SetLogLevels(const std::shared_ptr<spdlog::logger>& logger) {
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  vlog::FlushEvery(std::chrono::seconds(3));
  logger->error("setting log level to {}", static_cast<int>(spdlog::level::debug));
}

void InitializeLogger(const std::string& fileName, const std::string& loggerName, bool truncate) {
  auto logger = InstallFileLogger(OpenLogFile(fileName, truncate), loggerName);
  SetLogLevels(logger);
  logger->info("Log initialized");
}

void MoveLogFile(const std::string& fileName, const std::u16string& destinationFolder) {
  const std::u16string dataFolder = GetDataFolder();
  const std::u16string wideName = Utf8ToWide(fileName);
  const std::u16string oldPath = JoinPath(dataFolder, wideName);
  const std::u16string newPath = JoinPath(JoinPath(dataFolder, destinationFolder), wideName);
  const std::string newName = WideToUtf8(JoinPath(destinationFolder, wideName));

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LogFileSink> sink;
  std::string name;
  {
    std::lock_guard<std::mutex> lk(g_loggerMutex);
    logger = g_fileLogger;
    sink = g_fileSink;
    name = g_loggerName;
  }
  DWORD error = ERROR_SUCCESS;
  std::string openError;
  // The file must be closed before it can move; MoveFileEx does not create the destination folder.
  auto move = [&] {
    CreateFolderLevels(dataFolder, destinationFolder);
    if (!MoveFileExW(oldPath.c_str(), newPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      error = GetLastError();
  };
  auto reopen = [&] {
    try {
      return OpenLogFile(newName, false);
    } catch (const std::exception& e) {
      // Without a file every later line would be lost: go on in the old one.
      openError = e.what();
      return OpenLogFile(fileName, false);
    }
  };
  if (logger) {
    sink->SwapFile([&](std::shared_ptr<spdlog::sinks::sink> old) {
      if (old) old->flush();
      old.reset();
      move();
      return reopen();
    });
    {
      std::lock_guard<std::mutex> lk(g_loggerMutex);
      g_logger = logger;
    }
    // Only a caller that replaced the default logger meanwhile sees the default change here.
    if (!vlog::IsDefaultLogger(logger.get())) vlog::SetDefaultLogger(logger);
  } else {
    // No file of ours yet: the move still runs, then logging starts in the session folder.
    move();
    logger = InstallFileLogger(reopen(), name);
  }
  SetLogLevels(logger);
  logger->info("Log initialized");
  if (!openError.empty()) logger->error("Failed to open log file {}: {}", HashForLog(newName), openError);
  if (error != ERROR_SUCCESS) logger->error("Failed to move log file. Error: {} {}", error, FormatNativeError(error));
}

void ShutdownLogger() {
  std::lock_guard<std::mutex> lk(g_loggerMutex);
  if (g_logger) g_logger->flush();
  g_logger.reset();
  vlog::FlushEvery(std::chrono::seconds::zero());
}

std::shared_ptr<spdlog::logger> PluginLogger() {
  std::lock_guard<std::mutex> lk(g_loggerMutex);
  return g_logger;
}


namespace {
std::atomic<bool> g_plainTextLogs{false};
}

void SetPlainTextLogs(bool on) { g_plainTextLogs.store(on, std::memory_order_relaxed); }
bool PlainTextLogs() { return g_plainTextLogs.load(std::memory_order_relaxed); }

std::string HashForLog(std::string_view text) {
  if (PlainTextLogs() || text.empty()) return std::string(text);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("HASHED:0x{:016x}", hash);
}

void LogError(const char* text) { vlog::error("{}", text ? text : ""); }

}  // namespace paneforge
