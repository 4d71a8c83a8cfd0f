// The KPI logger: which collections are on and where their rows go. It knows rows, not records:
// each record type makes its own header and cells (`Record::CsvHeader()`, `record.ToCsvRow()`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace Ombrivance {

enum class KPICollectionType : std::uint8_t {
  DetectionKPICollection = 0,
  MultiTrackerKPICollection = 1,
  TrackerManagerKPICollection = 2,
  LocalizationKPICollection = 3,
  KeypointsKPICollection = 4,
  kMaxKPICollectionType = 5,
};

// The category's name, which names its file; empty for values above 5.
std::string_view KPICollectionTypeName(KPICollectionType type);

// Joins cells with ","; a cell holding a comma, a quote or a line break is quoted (quotes
// doubled), every other cell is written as it is.
std::string JoinCsvCells(const std::vector<std::string>& cells);

// The process-wide writer of per-category KPI CSV files.
class KpiLogger {
 public:
  static KpiLogger& GetInstance();

  void SetDirectory(const std::filesystem::path& path);
  std::filesystem::path GetDirectory() const;
  void CreateCsvLogger(KPICollectionType type, const std::vector<std::string>& header);
  void WriteRow(KPICollectionType type, const std::vector<std::string>& cells);
  // Creates the category's file with the header on its first row, then writes the row.
  using HeaderCells = std::vector<std::string> (*)();
  void LogRow(KPICollectionType type, HeaderCells header, const std::vector<std::string>& cells);
  // Hands the category's rows written so far to its file (a category with no file yet: nothing).
  void Flush(KPICollectionType type);

  template <typename Record>
  void LogDetectionKpi(const Record& record) {
    LogRow(KPICollectionType::DetectionKPICollection, &Record::CsvHeader, record.ToCsvRow());
  }
  template <typename Record>
  void LogKeypointsKpi(const Record& record) {
    LogRow(KPICollectionType::KeypointsKPICollection, &Record::CsvHeader, record.ToCsvRow());
  }
  template <typename Record>
  void LogLocalizationKpi(const Record& record) {
    LogRow(KPICollectionType::LocalizationKPICollection, &Record::CsvHeader, record.ToCsvRow());
  }

 private:
  KpiLogger();
  std::shared_ptr<spdlog::logger> LoggerOf(KPICollectionType type);
  void EnsureLogger(KPICollectionType type, HeaderCells header);
  void End();

  mutable std::mutex mutex_;
  std::map<KPICollectionType, std::shared_ptr<spdlog::logger>> loggers_;
  std::filesystem::path directory_{"keyboard_tracker_logs"};
  std::atomic<bool> ended_{false};
};

}  // namespace Ombrivance
