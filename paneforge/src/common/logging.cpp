// The plug-in's file logger: one spdlog logger behind a duplicate filter, moved once into the
// session folder.
#include "common/logging.h"

#include <filesystem>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>

#include "common/files.h"
#include "common/text.h"
#include "w32/errors.h"
#include "w32/files.h"

using namespace w32;

namespace paneforge {

namespace {

std::mutex g_loggerMutex;
std::shared_ptr<spdlog::logger> g_logger;
std::string g_loggerName = "RUR";

std::string NativeFileName(const std::u16string& windowsPath) {
  return std::filesystem::path(NativePath(windowsPath)).string();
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
  spdlog::flush_every(std::chrono::seconds(3));
  logger->error("setting log level to {}", static_cast<int>(spdlog::level::debug));
}

void InitializeLogger(const std::string& fileName, const std::string& loggerName, bool truncate) {
  const std::u16string path = JoinPath(GetDataFolder(), Utf8ToWide(fileName));
  auto fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(NativeFileName(path), truncate);
  auto filter = std::make_shared<spdlog::sinks::dup_filter_sink_mt>(std::chrono::seconds(5));
  filter->add_sink(fileSink);
  auto logger = std::make_shared<spdlog::logger>(loggerName, filter);
  {
    std::lock_guard<std::mutex> lk(g_loggerMutex);
    g_logger = logger;
    g_loggerName = loggerName;
  }
  spdlog::set_default_logger(logger);
  SetLogLevels(logger);
  logger->info("Log initialized");
}

void MoveLogFile(const std::string& fileName, const std::u16string& destinationFolder) {
  const std::u16string dataFolder = GetDataFolder();
  const std::u16string wideName = Utf8ToWide(fileName);
  const std::u16string oldPath = JoinPath(dataFolder, wideName);
  const std::u16string newPath = JoinPath(JoinPath(dataFolder, destinationFolder), wideName);

  std::string name;
  {
    std::lock_guard<std::mutex> lk(g_loggerMutex);
    if (g_logger) g_logger->flush();
    g_logger.reset();
    name = g_loggerName;
  }
  spdlog::drop(name);  // closes the file; the logger stops being the default one

  // MoveFileEx does not create the destination folder.
  CreateFolderLevels(dataFolder, destinationFolder);
  DWORD error = ERROR_SUCCESS;
  if (!MoveFileExW(oldPath.c_str(), newPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = GetLastError();

  const std::string newName = WideToUtf8(JoinPath(destinationFolder, wideName));
  try {
    InitializeLogger(newName, name, false);
  } catch (const std::exception& e) {
    // Without a logger every later log call would fault: go on in the old file.
    InitializeLogger(fileName, name, false);
    spdlog::error("Failed to open log file {}: {}", HashForLog(newName), e.what());
  }
  if (error != ERROR_SUCCESS) spdlog::error("Failed to move log file. Error: {} {}", error, FormatNativeError(error));
}

void ShutdownLogger() {
  std::lock_guard<std::mutex> lk(g_loggerMutex);
  if (g_logger) g_logger->flush();
  g_logger.reset();
}

std::shared_ptr<spdlog::logger> PluginLogger() {
  std::lock_guard<std::mutex> lk(g_loggerMutex);
  return g_logger;
}

}  // namespace paneforge
