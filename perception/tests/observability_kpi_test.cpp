#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "algorithms/kpi/kpi_records.h"
#include "observability/kpi/kpi_logger.h"
#include "thread_support.h"
#include "testsupport/temp_dir.h"

using namespace Ombrivance;
namespace fs = std::filesystem;

namespace {

fs::path Folder(const std::string& name) {
  static const testsupport::TempDir root("perrt-kpi");
  fs::path dir = root / name;
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Rows are written by the logging library's worker; wait until the file holds `n` lines.
std::vector<std::string> WaitForLines(KPICollectionType type, const fs::path& path, std::size_t n) {
  threads::WaitUntil([&] {
    KpiLogger::GetInstance().Flush(type);
    return Lines(path).size() >= n;
  });
  return Lines(path);
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream s(line);
  for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
  return cells;
}

TEST(KpiLogger, CellsWithSeparatorsAreQuoted) {
  EXPECT_EQ(JoinCsvCells({"a", "b c", "x,y", "say \"hi\"", "two\nlines", ""}),
            "a,b c,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",");
}

TEST(KpiLogger, KeypointsRecordRow) {
  KeypointsKpiRecord record;
  record.video_name = "session";
  record.camera = 1;
  record.unity_frame_id = 77;
  record.original_timestamp_ns = 123456789012345ULL;
  record.box_left = 10;
  record.box_top = 20;
  record.box_width = 30;
  record.box_height = 40;
  record.detection_index = 2;
  record.detection_confidence = 0.5f;
  record.keypoints = {{0.5f, 1.25f, 0.75f}};
  EXPECT_EQ(JoinCsvCells(record.ToCsvRow()),
            "session,77,123456789012345,Side.Right,10,20,40,60,2,0.5,0.500000,1.250000,0.750000");
  record.camera = 0;
  record.box_left = 10.5f;
  record.box_width = 20.25f;
  EXPECT_EQ(record.ToCsvRow()[3], "Side.Left");
  EXPECT_EQ(record.ToCsvRow()[4], "10.5");
  EXPECT_EQ(record.ToCsvRow()[6], "30.75");
}

TEST(KpiLogger, WriteRowWithoutLoggerThrows) {
  try {
    KpiLogger::GetInstance().WriteRow(KPICollectionType::LocalizationKPICollection, {"x"});
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

TEST(KpiLogger, FirstRecordsCreateTheFiles) {
  const fs::path dir = Folder("session/perception_kpi");
  KpiLogger::GetInstance().SetDirectory("Z:" + dir.string());

  // Two threads with the category's first record: one file, one header, both rows.
  DetectionKPI detection;
  detection.video_name = "video, take 2";
  detection.unity_frame_id = 5;
  detection.original_timestamp_ns = 99;
  detection.box_left = 10.5f;
  detection.box_width = 20.25f;
  detection.confidence = 0.25f;
  detection.run_cv_detector = true;
  std::thread a([&] { KpiLogger::GetInstance().LogDetectionKpi(detection); });
  std::thread b([&] { KpiLogger::GetInstance().LogDetectionKpi(detection); });
  a.join();
  b.join();
  const auto detectionLines =
      WaitForLines(KPICollectionType::DetectionKPICollection, dir / "DetectionKPICollection.csv", 3);
  ASSERT_EQ(detectionLines.size(), 3u);
  EXPECT_EQ(detectionLines[0],
            "VideoName,UnityFrameID,OriginalTimestampNano,Camera,BBLeft,BBTop,BBRight,BBBottom,CenterX,CenterY,"
            "Confidence,Class,Type,RunCvDetector");
  EXPECT_EQ(Split(detectionLines[0]).size(), 14u);
  EXPECT_EQ(detectionLines[1],
            "\"video, take 2\",5,99,Side.Left,10.500000,0.000000,30.750000,0.000000,0.000000,0.000000,0.250000,1,CV,"
            "TRUE");
  EXPECT_EQ(detectionLines[2], detectionLines[1]);

  KeypointsKpiRecord record;
  record.video_name = "video";
  record.keypoints.assign(30, Keypoint{1.0f, 2.0f, 0.5f});
  KpiLogger::GetInstance().LogKeypointsKpi(record);
  const auto keypointLines =
      WaitForLines(KPICollectionType::KeypointsKPICollection, dir / "KeypointsKPICollection.csv", 2);
  ASSERT_EQ(keypointLines.size(), 2u);
  const auto header = Split(keypointLines[0]);
  ASSERT_EQ(header.size(), 100u);
  EXPECT_EQ(header.front(), "VideoName");
  EXPECT_EQ(header[10], "Keypoints_0_X");
  EXPECT_EQ(header.back(), "Keypoints_29_Confidence");
  EXPECT_EQ(Split(keypointLines[1]).size(), 100u);

  // Files already open stay where they are; only new categories follow the new folder.
  const fs::path other = Folder("other");
  KpiLogger::GetInstance().SetDirectory("Z:" + other.string());
  KpiLogger::GetInstance().LogKeypointsKpi(record);
  EXPECT_EQ(WaitForLines(KPICollectionType::KeypointsKPICollection, dir / "KeypointsKPICollection.csv", 3).size(), 3u);
  EXPECT_FALSE(fs::exists(other / "KeypointsKPICollection.csv"));
  KpiLogger::GetInstance().CreateCsvLogger(KPICollectionType::LocalizationKPICollection, {"A", "B"});
  KpiLogger::GetInstance().WriteRow(KPICollectionType::LocalizationKPICollection, {"1", "2"});
  EXPECT_EQ(WaitForLines(KPICollectionType::LocalizationKPICollection, other / "LocalizationKPICollection.csv", 2),
            (std::vector<std::string>{"A,B", "1,2"}));
}

// The logger takes any caller's rows; it asks for the header once, when it creates the file.
TEST(KpiLogger, RowsOfACallersOwnType) {
  const fs::path dir = Folder("rows");
  KpiLogger::GetInstance().SetDirectory("Z:" + dir.string());
  static int headers = 0;
  const KpiLogger::HeaderCells header = [] {
    ++headers;
    return std::vector<std::string>{"A", "B"};
  };
  KpiLogger::GetInstance().LogRow(KPICollectionType::MultiTrackerKPICollection, header, {"1", "x,y"});
  KpiLogger::GetInstance().LogRow(KPICollectionType::MultiTrackerKPICollection, header, {"2", "z"});
  EXPECT_EQ(WaitForLines(KPICollectionType::MultiTrackerKPICollection, dir / "MultiTrackerKPICollection.csv", 3),
            (std::vector<std::string>{"A,B", "1,\"x,y\"", "2,z"}));
  EXPECT_EQ(headers, 1);
}

}  // namespace
