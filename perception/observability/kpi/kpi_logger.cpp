#include "observability/kpi/kpi_logger.h"

#include <stdexcept>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "logger/async_pool.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"

namespace Ombrivance {

std::string_view KPICollectionTypeName(KPICollectionType type) {
  switch (type) {
    case KPICollectionType::DetectionKPICollection: return "DetectionKPICollection";
    case KPICollectionType::MultiTrackerKPICollection: return "MultiTrackerKPICollection";
    case KPICollectionType::TrackerManagerKPICollection: return "TrackerManagerKPICollection";
    case KPICollectionType::LocalizationKPICollection: return "LocalizationKPICollection";
    case KPICollectionType::KeypointsKPICollection: return "KeypointsKPICollection";
    case KPICollectionType::kMaxKPICollectionType: return "kMaxKPICollectionType";
  }
  return {};
}

std::string JoinCsvCells(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i != 0) line.push_back(',');
    const std::string& cell = cells[i];
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
      line += cell;
      continue;
    }
    line.push_back('"');
    for (char c : cell) {
      if (c == '"') line.push_back('"');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

KpiLogger& KpiLogger::GetInstance() {
  // Never destroyed: the client's exit code may still stop trackers that write KPI rows.
  static KpiLogger& instance = [] () -> KpiLogger& {
    auto* logger = new KpiLogger;
    AsyncPool::AtEnd([] { GetInstance().End(); });
    return *logger;
  }();
  return instance;
}

KpiLogger::KpiLogger() { Logger::GetInstance(); }

void KpiLogger::SetDirectory(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = std::filesystem::path(path.string());
}

std::filesystem::path KpiLogger::GetDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directory_;
}

void KpiLogger::CreateCsvLogger(KPICollectionType type, const std::vector<std::string>& header) {
  const std::string name(KPICollectionTypeName(type));
  std::filesystem::path file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = Utils::FsPathOf(directory_.string()) / (name + ".csv");
  }
  // On the library's own writer pool and out of spdlog's registry: rows may still come from a host's
  // exit code after spdlog's statics went.
  auto pool = AsyncPool::Get();
  if (!pool) return;  // the library has ended: its rows go nowhere
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
  auto logger = std::make_shared<spdlog::async_logger>(name, std::move(sink), pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  logger->info(JoinCsvCells(header));
  std::lock_guard<std::mutex> lock(mutex_);
  loggers_.emplace(type, logger);  // an entry already present stays
}

std::shared_ptr<spdlog::logger> KpiLogger::LoggerOf(KPICollectionType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = loggers_.find(type);
  if (it == loggers_.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

void KpiLogger::WriteRow(KPICollectionType type, const std::vector<std::string>& cells) {
  if (ended_.load()) return;
  LoggerOf(type)->info(JoinCsvCells(cells));
}

void KpiLogger::Flush(KPICollectionType type) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = loggers_.find(type); it != loggers_.end()) logger = it->second;
  }
  if (logger && !ended_.load()) logger->flush();
}

// At the library's end the files get their last rows; later rows are dropped rather than
// reopening (and emptying) a file.
void KpiLogger::End() {
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.store(true);
    for (auto& [type, logger] : loggers_) loggers.push_back(logger);
  }
  for (auto& logger : loggers) logger->flush();
}

// One lock around the look-up and the creation, so two threads with a category's first
// record make one file.
void KpiLogger::EnsureLogger(KPICollectionType type, HeaderCells header) {
  static std::mutex createMutex;
  std::lock_guard<std::mutex> create(createMutex);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loggers_.count(type) != 0) return;
  }
  CreateCsvLogger(type, header());
}

void KpiLogger::LogRow(KPICollectionType type, HeaderCells header, const std::vector<std::string>& cells) {
  if (ended_.load()) return;
  EnsureLogger(type, header);
  WriteRow(type, cells);
}

}  // namespace Ombrivance
