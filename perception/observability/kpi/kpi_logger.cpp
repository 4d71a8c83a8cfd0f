#include "observability/kpi/kpi_logger.h"

#include <stdexcept>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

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
  static KpiLogger& instance = *new KpiLogger;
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
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(name, file.string(), true);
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
  LoggerOf(type)->info(JoinCsvCells(cells));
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
  EnsureLogger(type, header);
  WriteRow(type, cells);
}

}  // namespace Ombrivance
