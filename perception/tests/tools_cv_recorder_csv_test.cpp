#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/default_config.h"
#include "geometry/pose.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "testsupport/full_disk.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/temp_dir.h"
#include "tools/cv_recorder/csv_async_writer.h"
#include "tools/cv_recorder/recorded_sensors.h"
#include "tools/cv_recorder/sensor_csv_recorder.h"

using namespace Ombrivance::Sensors;
using namespace Ombrivance::Tools;
namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;

namespace {

// Waits (generous real-time guard) until the shared writer thread has written `text` to the file.
bool WaitForText(const fs::path& p, const std::string& text) {
  return testsupport::Eventually([&] { return Read(p).find(text) != std::string::npos; });
}

// Defined first so it runs before any writer of this process exists.
TEST(CsvQueueTest, QueueSizeIsZeroBeforeTheFirstWriter) { EXPECT_EQ(CSVAsyncWriter::GetQueueSize(), 0); }

class CsvRecorderTest : public ::testing::Test {
 protected:
  // The sensor's entry of the embedded recorder document, writing into the test folder.
  YAML::Node Entry(const std::string& sensor) const {
    YAML::Node n = YAML::Clone(Ombrivance::Config::GetDefaultConfig("recorder_config.yaml")["sensors"][sensor]);
    n["base_path"] = dir_.path().string();
    return n;
  }
  testsupport::TempDir dir_{"tools_csv"};
  testsupport::PerceptionLogCapture log_;
};

TEST_F(CsvRecorderTest, HeadPoseRowsFollowTheHeaderInTheClientConvention) {
  SensorCsvRecorder<HeadposeFrame> rec;
  ASSERT_TRUE(rec.Initialize(Entry("headpose")));
  ASSERT_TRUE(rec.Start());
  HeadposeFrame f;
  // The hub carries poses in the CV convention; the file holds them as the client gave them.
  f.pose = Ombrivance::Geometry::ConvertPoseUnityCv(
      Ombrivance::Geometry::Pose(Eigen::Vector3f(0.1f, 1.5f, -0.25f), Eigen::Quaternionf::Identity()));
  f.original_timestamp_ns = 1000;
  f.timestamp_us = 1;
  f.original_frame_id = 7;
  f.unity_frame_id = 8;
  SensorHub::GetInstance().PublishSample(f);
  HeadposeFrame other = f;
  other.location = SensorLocation::kLeft;  // another location: not recorded
  other.unity_frame_id = 99;
  SensorHub::GetInstance().PublishSample(other);
  ASSERT_TRUE(rec.Stop());
  EXPECT_TRUE(rec.Stop());
  const fs::path file = dir_ / "Headpose.csv";
  ASSERT_TRUE(WaitForText(file, ",8\r\n"));
  EXPECT_EQ(Read(file),
            "PositionX,PositionY,PositionZ,RotationX,RotationY,RotationZ,RotationW,OriginalTimestampNano,"
            "TimestampMicros,OriginalFrameID,UnityFrameID\r\n0.1,1.5,-0.25,0,0,0,1,1000,1,7,8\r\n");
}

TEST_F(CsvRecorderTest, EachFrameTypeWritesItsColumns) {
  SensorCsvRecorder<HeadsetImuFrame> imu;
  SensorCsvRecorder<GyroscopeUncalibratedSample> gyro;
  SensorCsvRecorder<HeadsetMagnetometerFrame> mag;
  SensorCsvRecorder<HeadsetImuCalibrationFrame> cal;
  ASSERT_TRUE(imu.Initialize(Entry("headset_imu")));
  ASSERT_TRUE(gyro.Initialize(Entry("keyboard_uncalibrated_gyro")));
  ASSERT_TRUE(mag.Initialize(Entry("headset_mag")));
  ASSERT_TRUE(cal.Initialize(Entry("headset_imu_calibration")));
  imu.Start();
  gyro.Start();
  mag.Start();
  cal.Start();
  HeadsetImuFrame i;
  i.gyroscope = {1, 2, 3};
  i.accelerometer = {4, 5, 6};
  i.original_timestamp_ns = 10;
  SensorHub::GetInstance().PublishSample(i);
  GyroscopeUncalibratedSample g;
  g.x = 0.5f;
  g.y = -1;
  g.z = 2;
  g.bias_x = 0.01f;
  g.original_timestamp_ns = 123456789;
  SensorHub::GetInstance().PublishSample(g);
  HeadsetMagnetometerFrame m;
  m.magnetometer = {0.00001f, 0.0001f, 1.0f};
  m.unity_frame_id = 5;
  SensorHub::GetInstance().PublishSample(m);
  HeadsetImuCalibrationFrame c;
  c.gyro_bias = {7, 8, 9};
  c.original_frame_id = 3;
  SensorHub::GetInstance().PublishSample(c);
  imu.Stop();
  gyro.Stop();
  mag.Stop();
  cal.Stop();
  ASSERT_TRUE(WaitForText(dir_ / "IMU.csv", "\r\n1,2,3,4,5,6,0,0,0,10,0,0,0\r\n"));
  ASSERT_TRUE(WaitForText(dir_ / "UncalibratedGyro.csv", "\r\n0.5,-1,2,0.01,0,0,123456789,0,0,0\r\n"));
  ASSERT_TRUE(WaitForText(dir_ / "MAG.csv", "\r\n1e-05,0.0001,1,0,0,0,5\r\n"));
  ASSERT_TRUE(WaitForText(dir_ / "ImuCalibration.csv", "\r\n0,0,0,0,0,0,0,0,0,7,8,9,0,0,3,0\r\n"));
}

TEST_F(CsvRecorderTest, BadRecordsFailInitializeWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(YAML::Node&)> edit;
    const char* line;
  } cases[] = {
      {"no csv_path", [](YAML::Node& n) { n.remove("csv_path"); }, "[critical] Didn't supply csv path"},
      {"no header", [](YAML::Node& n) { n.remove("header"); }, "[critical] Didn't supply header"},
      {"12 names", [](YAML::Node& n) { n["header"].push_back("Extra"); }, "[error] Header of "},
      {"bad location", [](YAML::Node& n) { n["sensor_location"] = "Left"; }, "[error] Failed to read csv recorder config: "},
      {"header not a list", [](YAML::Node& n) { n["header"] = "A"; }, "[error] Failed to read csv recorder config: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PerceptionLogCapture log{testsupport::PerceptionLogCapture::kPattern,
                                          testsupport::PerceptionLogCapture::Replays::kSkipped};
    YAML::Node n = Entry("headpose");
    n["csv_path"] = std::string(c.name) + ".csv";
    c.edit(n);
    SensorCsvRecorder<HeadposeFrame> rec;
    EXPECT_FALSE(rec.Initialize(n));
    EXPECT_EQ(log.countSubstring(c.line), 1u);
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".csv")));
  }
}

TEST_F(CsvRecorderTest, BasePathIsJoinedWithASlashAndMissingItUsesTheBareName) {
  YAML::Node n = Entry("headset_imu");
  n["base_path"] = (dir_ / "out/").string();
  {
    SensorCsvRecorder<HeadsetImuFrame> rec;
    ASSERT_TRUE(rec.Initialize(n));
  }
  EXPECT_TRUE(WaitForText(dir_ / "out" / "IMU.csv", "UnityFrameID\r\n"));
  n.remove("base_path");
  n["csv_path"] = (dir_ / "bare.csv").string();
  SensorCsvRecorder<HeadsetImuFrame> bare;
  ASSERT_TRUE(bare.Initialize(n));
  EXPECT_TRUE(log_.contains("[error] Didn't supply base path, settings csv path to " + (dir_ / "bare.csv").string()));
}

TEST_F(CsvRecorderTest, ASecondWriterOnTheSamePathFailsAndLeavesTheFirstFile) {
  SensorCsvRecorder<HeadsetMagnetometerFrame> first, second;
  ASSERT_TRUE(first.Initialize(Entry("headset_mag")));
  first.Start();
  HeadsetMagnetometerFrame m;
  m.unity_frame_id = 1;
  SensorHub::GetInstance().PublishSample(m);
  EXPECT_FALSE(second.Initialize(Entry("headset_mag")));
  m.unity_frame_id = 2;
  SensorHub::GetInstance().PublishSample(m);
  first.Stop();
  ASSERT_TRUE(WaitForText(dir_ / "MAG.csv", ",2\r\n"));
  EXPECT_EQ(Read(dir_ / "MAG.csv"),
            "MagnetometerX,MagnetometerY,MagnetometerZ,OriginalTimestampNano,TimestampMicros,OriginalFrameID,"
            "UnityFrameID\r\n0,0,0,0,0,0,1\r\n0,0,0,0,0,0,2\r\n");
}

TEST_F(CsvRecorderTest, StopWhileAnotherThreadFeedsWritesNoRowAfterwards) {
  SensorCsvRecorder<HeadsetMagnetometerFrame> rec;
  ASSERT_TRUE(rec.Initialize(Entry("headset_mag")));
  rec.Start();
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> sent{0};
  std::thread feeder([&] {
    HeadsetMagnetometerFrame m;
    while (!stop.load()) {
      m.unity_frame_id = sent.fetch_add(1) + 1;
      SensorHub::GetInstance().PublishSample(m);
    }
  });
  while (sent.load() < 200) std::this_thread::yield();
  rec.Stop();
  const std::int64_t atStop = sent.load();
  while (sent.load() < atStop + 200) std::this_thread::yield();
  stop = true;
  feeder.join();
  // Every row is whole and none carries an id sent after Stop returned.
  // The shared worker takes lines in order: once a later writer's header is on disk, every row
  // queued before it is too.
  CSVAsyncWriter sentinel(dir_ / "sentinel.csv", {"done"});
  ASSERT_TRUE(WaitForText(dir_ / "sentinel.csv", "done\r\n"));
  std::istringstream in(Read(dir_ / "MAG.csv"));
  std::string line;
  std::getline(in, line);
  std::int64_t rows = 0, last = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.back(), '\r');
    const std::int64_t id = std::stoll(line.substr(line.rfind(',') + 1));
    EXPECT_EQ(id, last + 1);
    last = id;
    ++rows;
  }
  EXPECT_GE(rows, 1);
  EXPECT_LE(last, atStop);
}

// Whether this process still has `p` open.
bool OpenHere(const fs::path& p) {
  std::error_code ec;
  const fs::path target = fs::canonical(p, ec);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code e;
    if (fs::read_symlink(fd.path(), e) == target) return true;
  }
  return false;
}

TEST_F(CsvRecorderTest, StopReturnsWithEveryRowWrittenAndTheFileClosed) {
  SensorCsvRecorder<HeadsetMagnetometerFrame> rec;
  ASSERT_TRUE(rec.Initialize(Entry("headset_mag")));
  rec.Start();
  constexpr std::int64_t kRows = 3000;
  HeadsetMagnetometerFrame m;
  for (std::int64_t i = 1; i <= kRows; ++i) {
    m.unity_frame_id = i;
    SensorHub::GetInstance().PublishSample(m);
  }
  rec.Stop();
  // No wait: the rows queued before Stop are on disk when it returns.
  const std::string text = Read(dir_ / "MAG.csv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRows + 1);
  EXPECT_NE(text.find("\r\n0,0,0,0,0,0,3000\r\n"), std::string::npos);
  EXPECT_FALSE(OpenHere(dir_ / "MAG.csv"));
}

// A disk that fills while rows are written: the file keeps whole lines up to the failure, one error
// line names the file, and Stop reports the loss. A file beside it that fits is unharmed.
TEST_F(CsvRecorderTest, AFullDiskEndsTheFileWithOneErrorAndFailsStop) {
  testsupport::ScopedFullDisk disk("disk-full-folder", 24 * 1024);
  YAML::Node full = Entry("headset_imu");
  full["base_path"] = (dir_ / "disk-full-folder").string();
  SensorCsvRecorder<HeadsetImuFrame> imu;
  ASSERT_TRUE(imu.Initialize(full));
  SensorCsvRecorder<HeadsetMagnetometerFrame> mag;
  ASSERT_TRUE(mag.Initialize(Entry("headset_mag")));
  imu.Start();
  mag.Start();
  HeadsetImuFrame f;
  f.gyroscope[0] = 0.125f;
  f.accelerometer[2] = -9.75f;
  HeadsetMagnetometerFrame m;
  for (std::int64_t i = 1; i <= 20000; ++i) {
    f.unity_frame_id = f.original_frame_id = i;
    SensorHub::GetInstance().PublishSample(f);
    if (i % 1000 == 0) {
      m.unity_frame_id = i;
      SensorHub::GetInstance().PublishSample(m);
    }
  }
  EXPECT_FALSE(imu.Stop());
  EXPECT_TRUE(imu.Stop());  // a second stop has nothing left to report
  EXPECT_TRUE(mag.Stop());
  const std::string path = (dir_ / "disk-full-folder").string() + "/IMU.csv";
  EXPECT_EQ(log_.countSubstring("[error] "), 1u) << log_.dump();
  EXPECT_EQ(log_.countSubstring("[error] Failed to write csv file " + path + ": "), 1u) << log_.dump();
  const std::string text = Read(path);
  EXPECT_LE(text.size(), 24u * 1024u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // Whole rows in order, from the first one on.
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::int64_t last = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, "0.125,0,0,0,0,-9.75,0,0,0,0,0," + std::to_string(last + 1) + "," + std::to_string(last + 1) + "\r");
    ++last;
  }
  EXPECT_GT(last, 0);
  EXPECT_LT(last, 20000);
  const std::string magText = Read(dir_ / "MAG.csv");
  EXPECT_EQ(std::count(magText.begin(), magText.end(), '\n'), 21);
}

TEST(RecordedSensorsTest, NamesAndDecoding) {
  EXPECT_EQ(RecordedSensorName(RecordedSensors::kHeadpose), "kHeadpose");
  EXPECT_EQ(RecordedSensorName(RecordedSensors::kKeyboardUncalibratedGyro), "kKeyboardUncalibratedGyro");
  EXPECT_EQ(RecordedSensorName(static_cast<RecordedSensors>(11)), "");
  EXPECT_EQ(YAML::Node("left_right_camera").as<RecordedSensors>(), RecordedSensors::kLeftRightCamera);
  EXPECT_EQ(YAML::Node("Headpose").as<RecordedSensors>(), RecordedSensors::kUnknown);
  EXPECT_EQ(YAML::Node("center").as<SensorLocation>(), SensorLocation::kCenter);
  EXPECT_THROW(YAML::Node("Left").as<SensorLocation>(), YAML::TypedBadConversion<SensorLocation>);
}

TEST(CsvQueueTest, QueueSizeIsBounded) {
  // Other tests of this executable may have made the pool; it never holds more than its capacity.
  EXPECT_GE(CSVAsyncWriter::GetQueueSize(), 0);
  EXPECT_LE(CSVAsyncWriter::GetQueueSize(), 8192);
}

}  // namespace
