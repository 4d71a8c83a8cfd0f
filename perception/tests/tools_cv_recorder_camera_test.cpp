#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/default_config.h"
#include "testsupport/eventually.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "tools/cv_recorder/camera_frame_recorder.h"

using namespace Ombrivance::Sensors;
using namespace Ombrivance::Tools;
namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;

namespace {

std::size_t CountLines(const fs::path& p) {
  const std::string text = Read(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits (generous real-time guard) until the file has `n` lines.
bool WaitForLines(const fs::path& p, std::size_t n) {
  return testsupport::Eventually([&] { return CountLines(p) >= n; });
}

// The images file is written through frame by frame: once it holds `frames` frames, the worker has
// taken the last of them past its started check.
bool WaitForImages(const fs::path& p, std::size_t frames) {
  return testsupport::Eventually([&] {
    std::error_code ec;
    return fs::file_size(p, ec) >= frames * 307200u;
  });
}

CameraFrame Frame(int value, std::int64_t id, SensorLocation location = SensorLocation::kLeft) {
  CameraFrame f;
  f.image = cv::Mat(640, 480, CV_8UC1, cv::Scalar(value));
  f.location = location;
  f.gain = 300 + static_cast<std::int32_t>(id);
  f.exposure_time = 20;
  f.timestamp_ns = 1000 * id;
  f.original_timestamp_ns = 1000 * id;
  f.timestamp_us = id;
  f.original_frame_id = id;
  f.unity_frame_id = id + 100;
  return f;
}

class CameraRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_test::InstallFfmpeg(root_.path());
  }
  YAML::Node Left(bool video, bool images) const {
    const YAML::Node doc = Ombrivance::Config::GetDefaultConfig("recorder_config.yaml");
    YAML::Node n = YAML::Clone(doc["sensors"]["left_right_camera"]["left_camera"]);
    n["base_path"] = WindowsPath(dir_.path());
    n["video_recorder"]["path_to_ffmpeg"] = "C:\\tools";
    n["video_recorder_enabled"] = video;
    n["image_recorder_enabled"] = images;
    return n;
  }
  fs::path Meta() const { return dir_ / "LeftCam/metadata.csv"; }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"tools_camera"};
  testsupport::PerceptionLogCapture log_;
};

TEST_F(CameraRecorderTest, VideoModeEncodesEachFrameAndWritesOneMetadataRow) {
  {
    CameraFrameRecorder rec;
    // Images on too, so the test sees how far the worker got; the rows come from the video path.
    ASSERT_TRUE(rec.Initialize(Left(true, true)));
    EXPECT_FALSE(rec.RecordFrame(Frame(10, 1)));  // not started yet
    ASSERT_TRUE(rec.Start());
    EXPECT_FALSE(rec.Start());
    EXPECT_TRUE(log_.contains("[error] CameraFrameRecorder already started"));
    EXPECT_TRUE(rec.RecordFrame(Frame(10, 1)));
    EXPECT_TRUE(rec.RecordFrame(Frame(200, 2, SensorLocation::kRight)));  // encoded, no row
    EXPECT_TRUE(rec.RecordFrame(Frame(90, 3)));
    // A last right frame: once the images file has it, frames 1 to 3 went through both writers.
    EXPECT_TRUE(rec.RecordFrame(Frame(0, 4, SensorLocation::kRight)));
    ASSERT_TRUE(WaitForImages(dir_ / "LeftCam/Images.bin", 4));
    EXPECT_TRUE(rec.Stop());
    EXPECT_TRUE(rec.Stop());
  }
  EXPECT_TRUE(log_.contains("[info] CameraFrameRecorder kLeftCamera destroyed"));
  ASSERT_TRUE(WaitForLines(Meta(), 3));
  EXPECT_EQ(Read(Meta()),
            "Width,Height,Format,Gain,ExposureTime,OriginalTimestampNano,TimestampMicros,OriginalFrameID,UnityFrameID\r\n"
            "480,640,kUnknown,301,20,1000,1,1,101\r\n480,640,kUnknown,303,20,3000,3,3,103\r\n");
  std::ostringstream probe;
  probe << "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '"
        << (dir_ / "LeftCam/Video.mp4").string() << "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(probe.str().c_str(), "r"), ::pclose);
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p.get()));
  EXPECT_GE(std::stoi(buf), 3);
}

TEST_F(CameraRecorderTest, ImageModeAppendsRawFramesToATruncatedFile) {
  dir_.write("LeftCam/Images.bin", "old bytes of an earlier run");
  CameraFrameRecorder rec;
  ASSERT_TRUE(rec.Initialize(Left(false, true)));
  EXPECT_TRUE(log_.contains("[info] Initializing binary image recorder"));
  EXPECT_EQ(fs::file_size(dir_ / "LeftCam/Images.bin"), 0u);
  ASSERT_TRUE(rec.Start());
  const std::pair<std::int32_t, const char*> formats[] = {{16, "kRGB"}, {0, "kGrayScale"}, {3, ""}};
  std::int64_t id = 1;
  for (auto [code, name] : formats) {
    CameraFrame f = Frame(static_cast<int>(id), id);
    f.format = static_cast<CameraImageFormat>(code);
    rec.RecordFrame(f);
    ++id;
  }
  ASSERT_TRUE(WaitForImages(dir_ / "LeftCam/Images.bin", 3));
  rec.Stop();
  EXPECT_TRUE(log_.contains("[info] Binary image recorder stopped."));
  const std::string images = Read(dir_ / "LeftCam/Images.bin");
  ASSERT_EQ(images.size(), 3u * 307200u);
  EXPECT_EQ(images[0], 1);
  EXPECT_EQ(images[307200], 2);
  EXPECT_EQ(images[2 * 307200 + 307199], 3);
  ASSERT_TRUE(WaitForLines(Meta(), 4));
  const std::string meta = Read(Meta());
  EXPECT_NE(meta.find("\r\n480,640,kRGB,301,"), std::string::npos);
  EXPECT_NE(meta.find("\r\n480,640,kGrayScale,302,"), std::string::npos);
  EXPECT_NE(meta.find("\r\n480,640,,303,"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "LeftCam/Video.mp4"));
}

TEST_F(CameraRecorderTest, WithBothWritersOffOnlyTheHeaderIsWritten) {
  {
    CameraFrameRecorder rec;
    ASSERT_TRUE(rec.Initialize(Left(false, false)));
    ASSERT_TRUE(rec.Start());
    EXPECT_TRUE(rec.RecordFrame(Frame(1, 1)));
    rec.Stop();
  }
  ASSERT_TRUE(WaitForLines(Meta(), 1));
  EXPECT_EQ(CountLines(Meta()), 1u);
  EXPECT_EQ(fs::directory_iterator(dir_ / "LeftCam")->path().filename(), "metadata.csv");
}

TEST_F(CameraRecorderTest, BadSetUpsFailWithTheirLine) {
  {
    YAML::Node n = Left(true, false);
    n["csv_recorder"]["header"].push_back("Extra");
    CameraFrameRecorder rec;
    EXPECT_FALSE(rec.Initialize(n));
    EXPECT_TRUE(log_.contains("[error] Failed to initialize camera frame CSV recorder"));
  }
  {
    YAML::Node n = Left(true, false);
    n["csv_recorder"]["csv_path"] = "LeftCam/meta2.csv";
    n["video_recorder"]["video_recorder_type"] = "FFmpeg";
    CameraFrameRecorder rec;
    EXPECT_FALSE(rec.Initialize(n));
    EXPECT_TRUE(log_.contains("[error] Failed to create video recorder"));
  }
  {
    YAML::Node n = Left(true, false);
    n["csv_recorder"]["csv_path"] = "LeftCam/meta3.csv";
    n.remove("processing_queue_size");
    CameraFrameRecorder rec;
    EXPECT_FALSE(rec.Initialize(n));
    EXPECT_TRUE(log_.contains("[error] Failed to parse processing_queue_size"));
  }
  YAML::Node n = Left(true, false);
  n["camera"] = "center";
  CameraFrameRecorder rec;
  EXPECT_THROW(rec.Initialize(n), YAML::Exception);
  EXPECT_TRUE(rec.Stop());
}

// Each frame is with the system once WriteFrame returns: a process killed now loses at most the
// frame it was writing. Stop then closes a complete file.
TEST_F(CameraRecorderTest, EachWrittenFrameIsInTheFileBeforeStop) {
  BinaryImageRecorder rec;
  YAML::Node n;
  n["base_path"] = WindowsPath(dir_.path());
  n["path_for_recorded_images"] = "LeftCam/Images.bin";
  ASSERT_TRUE(rec.Initialize(n));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rec.WriteFrame(cv::Mat(640, 480, CV_8UC1, cv::Scalar(i))));
    const std::string kept = Read(dir_ / "LeftCam/Images.bin");
    ASSERT_EQ(kept.size(), i * 307200u);
    EXPECT_EQ(kept.back(), static_cast<char>(i));
  }
  EXPECT_TRUE(rec.Stop());
  EXPECT_TRUE(rec.Stop());
}

TEST_F(CameraRecorderTest, AFullDeviceFailsTheImageWriteOnce) {
  BinaryImageRecorder rec;
  YAML::Node n;
  n["base_path"] = "Z:\\dev";
  n["path_for_recorded_images"] = "full";
  ASSERT_TRUE(rec.Initialize(n));
  const cv::Mat image(640, 480, CV_8UC1, cv::Scalar(7));
  EXPECT_FALSE(rec.WriteFrame(image));
  EXPECT_FALSE(rec.WriteFrame(image));
  EXPECT_EQ(log_.countSubstring("[error] Failed to write images to full: "), 1u);
  EXPECT_FALSE(rec.Stop());
  EXPECT_EQ(log_.countSubstring("[error] "), 1u);
  YAML::Node missing;
  missing["base_path"] = "Z:\\dev";
  BinaryImageRecorder bad;
  EXPECT_FALSE(bad.Initialize(missing));
  EXPECT_TRUE(log_.contains("[warning] Couldn't find path_for_recorded_images in yaml"));
  EXPECT_TRUE(log_.containsSubstring("[error] BinaryImageRecorder failed to parse config: "));
}

}  // namespace
