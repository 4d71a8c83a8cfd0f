// The KPI writers of the detectors: rows of one frame's pose detections, localization and tracked
// pose records, through the process-wide KPI logger (a process of its own: files open once).
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "observability/kpi/kpi_logger.h"
#include "algorithms/kpi/kpi_writers.h"
#include "testsupport/temp_dir.h"
#include "thread_support.h"

using namespace Ombrivance;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WaitForLines(KPICollectionType type, const fs::path& path, std::size_t n) {
  threads::WaitUntil([&] {
    KpiLogger::GetInstance().Flush(type);
    return Lines(path).size() >= n;
  });
  return Lines(path);
}

// Cells of an RFC 4180 line.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

YoloDetection Box(float x, float y, float w, float h, float confidence) {
  YoloDetection d;
  d.box = cv::Rect2f(x, y, w, h);
  d.confidence = confidence;
  return d;
}

std::vector<Keypoint> Points(int n) {
  std::vector<Keypoint> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<float>(i), 2.0f * i, 0.5f});
  return out;
}

class KpiWriters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const testsupport::TempDir root("perrt-kpi-writers");
    dir_ = root / "perception_kpi";
    fs::create_directories(dir_);
    KpiLogger::GetInstance().SetDirectory("Z:" + dir_.string());
  }
  static fs::path File(KPICollectionType type) { return dir_ / (std::string(KPICollectionTypeName(type)) + ".csv"); }
  static inline fs::path dir_;
};

TEST_F(KpiWriters, PoseDetectionRowsOfOneFrame) {
  const auto keypointsFile = File(KPICollectionType::KeypointsKPICollection);
  // No detection: nothing written, no file.
  LogPoseDetectionsKpi(PoseResult{}, 1, 2, "RealTime", false, false);
  EXPECT_FALSE(fs::exists(keypointsFile));

  PoseResult frame;
  frame.detections = {Box(10.5f, 20, 20.25f, 40, 0.9f), Box(1, 2, 3, 4, 0.25f)};
  frame.keypoints = {Points(17), Points(30)};
  LogPoseDetectionsKpi(frame, 123456789, 77, "a,b", false, false);
  const auto lines = WaitForLines(KPICollectionType::KeypointsKPICollection, keypointsFile, 3);
  ASSERT_EQ(lines.size(), 3u);
  const auto header = Cells(lines[0]);
  ASSERT_EQ(header.size(), 100u);
  EXPECT_EQ(header.front(), "VideoName");
  EXPECT_EQ(header.back(), "Keypoints_29_Confidence");
  const auto first = Cells(lines[1]), second = Cells(lines[2]);
  ASSERT_EQ(first.size(), 10u + 51u);  // the quoted session name stays one cell
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(lines[1].substr(0, 5), "\"a,b\"");
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 10),
            (std::vector<std::string>{"a,b", "77", "123456789", "Side.Left", "10.5", "20", "30.75", "60", "0", "0.9"}));
  EXPECT_EQ(first[10 + 3 * 16], "16.000000");
  EXPECT_EQ(second[8], "1");
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 3),
            std::vector<std::string>(first.begin(), first.begin() + 3));
  EXPECT_FALSE(fs::exists(File(KPICollectionType::DetectionKPICollection)));  // screen tracking's rows only

  // With detection rows, and fewer keypoint lists than detections.
  frame.keypoints.pop_back();
  try {
    LogPoseDetectionsKpi(frame, 5, 6, "v", true, true);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  const auto detections = WaitForLines(KPICollectionType::DetectionKPICollection,
                                       File(KPICollectionType::DetectionKPICollection), 3);
  ASSERT_EQ(detections.size(), 3u);  // both detection rows: the second is written before its list is missed
  EXPECT_EQ(detections[1], "v,6,5,Side.Right,10.500000,20.000000,30.750000,60.000000,0.000000,0.000000,0.900000,1,CV,TRUE");
  EXPECT_EQ(WaitForLines(KPICollectionType::KeypointsKPICollection, keypointsFile, 4).size(), 4u);
}

TEST_F(KpiWriters, DetectionRowsIgnoreTheSourceKind) {
  const BoxObservation truth{1, 2, 3, 4, 0.5f, DetectionSourceKind::GroundTruth};
  const auto row = DetectionKPI(truth, 9, 8, "s", false, false).ToCsvRow();
  EXPECT_EQ(row, (std::vector<std::string>{"s", "8", "9", "Side.Left", "1.000000", "2.000000", "4.000000", "6.000000",
                                           "0.000000", "0.000000", "0.500000", "1", "CV", "FALSE"}));
}

TEST_F(KpiWriters, LocalizationRows) {
  Geometry::ObjectLocalization none;
  none.pose = Geometry::Pose(Eigen::Vector3f(1, 2, 3), Eigen::Matrix3f::Identity());
  LocalizationKPI failed{"s", 4, none, true};
  EXPECT_EQ(failed.ToCsvRow(), (std::vector<std::string>{"s", "4", "0.000000", "0.000000", "0.000000", "1", "0",
                                                         "0.000000", "0.000000", "0.000000", "0.000000"}));
  none.score = std::nanf("");
  EXPECT_EQ(LocalizationKPI({"s", 4, none, false}).ToCsvRow()[6], "0");

  // A quarter turn about z: the rotation vector of R, not of its transpose.
  Geometry::ObjectLocalization found;
  Eigen::Matrix3f r;
  r << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  found.pose = Geometry::Pose(Eigen::Vector3f(0.1f, -0.2f, 0.6f), r);
  found.score = 0.93f;
  const auto row = LocalizationKPI{"s", 5, found, false}.ToCsvRow();
  EXPECT_EQ(row, (std::vector<std::string>{"s", "5", "0.100000", "-0.200000", "0.600000", "0", "1", "0.000000",
                                           "0.000000", "1.570796", "0.930000"}));
  found.pose = Geometry::Pose(Eigen::Vector3f::Zero(), Eigen::Matrix3f::Identity());
  EXPECT_EQ(LocalizationKPI({"s", 5, found, false}).ToCsvRow()[9], "0.000000");

  LogObjectLocalizationKpi(found, true, 11, "x,y");
  const auto lines = WaitForLines(KPICollectionType::LocalizationKPICollection,
                                  File(KPICollectionType::LocalizationKPICollection), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "VideoName,UnityFrameID,TranslationRigX,TranslationRigY,TranslationRigZ,HasBB,"
                      "LocalizationSucceeded,RotationRigX,RotationRigY,RotationRigZ,Confidence");
  EXPECT_EQ(lines[1], "\"x,y\",11,0.000000,0.000000,0.000000,1,1,0.000000,0.000000,0.000000,0.930000");
}

TEST_F(KpiWriters, TrackedPoseRow) {
  TrackedPoseKPI record;
  record.video_name = "s";
  record.unity_frame_id = 3;
  Eigen::Matrix3f r;
  r << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  record.pose = Geometry::Pose(Eigen::Vector3f(1, 2, 3), r);
  record.translation_confidence = 0.5f;
  record.rotation_confidence = 0.25f;
  EXPECT_EQ(TrackedPoseKPI::CsvHeader().size(), 11u);
  EXPECT_EQ(record.ToCsvRow(), (std::vector<std::string>{"s", "3", "1.000000", "2.000000", "3.000000", "0.500000",
                                                         "0.707107", "0.000000", "0.000000", "0.707107", "0.250000"}));
}

TEST_F(KpiWriters, StereoAndCameraListRows) {
  // Categories are shared with the other cases of this process: count the new rows.
  const auto file = File(KPICollectionType::DetectionKPICollection);
  LogStereoDetectionKpi({BoxObservation{1, 1, 1, 1, 0.1f}, BoxObservation{2, 2, 2, 2, 0.2f}}, 7, 8, "st");
  EXPECT_EQ(LogCameraDetectionListsKpi({{Box(1, 1, 1, 1, 1)}, {}, {Box(3, 3, 3, 3, 1)}}, 7, 8, "cl"), 3u);
  threads::WaitUntil([&] {
    KpiLogger::GetInstance().Flush(KPICollectionType::DetectionKPICollection);
    const auto l = Lines(file);
    return !l.empty() && l.back().rfind("cl,", 0) == 0 && l.back().find("3.000000") != std::string::npos;
  });
  const auto lines = Lines(file);
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> last(lines.end() - 4, lines.end());
  EXPECT_EQ(Cells(last[0])[3], "Side.Left");
  EXPECT_EQ(Cells(last[1])[3], "Side.Right");
  EXPECT_EQ(Cells(last[1])[0], "st");
  EXPECT_EQ(Cells(last[2])[3], "Side.Left");
  EXPECT_EQ(Cells(last[3])[3], "Side.Right");
  EXPECT_EQ(Cells(last[3])[13], "TRUE");
}

}  // namespace
