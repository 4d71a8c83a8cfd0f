#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quorvane/perception.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;
using testsupport::Eventually;

namespace {

constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;


class TextureRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub stands in as the encoder: it answers one line and keeps what it reads.
    recording_test::InstallFfmpeg(root_.path(), "w32stub");
    fs::create_directories(root_.path() / "ctl");
    std::ofstream(root_.path() / "ctl/ffmpeg.exe.json") << R"({"stdout": "x\n", "stdinToFile": "kept.raw"})";
    std::ofstream(root_.path() / "ctl/ffmpeg.json") << R"({"stdout": "x\n", "stdinToFile": "kept.raw"})";
    handle_ = create_texture_recorder();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { free_texture_recorder(handle_); }
  static std::string Config(const std::string& drop = "", const std::string& type = "24") {
    std::string c;
    const std::vector<std::pair<std::string, std::string>> keys{
        {"processor_name", "TextureVideoRecorder"}, {"output_path", "'C:\\Users\\Ann Lee\\tex.mp4'"},
        {"texture_width", "1920"}, {"texture_height", "1080"}, {"fps", "30"}, {"texture_type", type},
        {"ffmpeg_exe", "'C:\\tools\\ffmpeg.exe'"}, {"processing_queue_size", "12"},
        {"processing_wait_time_for_flushing_queue_ms", "5000"}};
    for (const auto& [k, v] : keys)
      if (k != drop) c += k + ": " + v + "\n";
    return c;
  }
  nlohmann::json StubRecord() const {
    for (const auto& e : fs::directory_iterator(root_.path() / "stub")) {
      if (e.path().extension() != ".json") continue;
      auto j = nlohmann::json::parse(Read(e.path()), nullptr, false);
      if (!j.is_discarded() && j.contains("argv")) return j;
    }
    return {};
  }

  testsupport::ScopedSimRoot root_;
  testsupport::PerceptionLogCapture log_;
  TextureRecorderHandle* handle_ = nullptr;
};

TEST_F(TextureRecorderTest, FramesReachTheEncoderWholeWithTheOverlayAndTheClientBufferStaysUnchanged) {
  ASSERT_EQ(initialize_texture_recorder(handle_, Config().c_str()), 0);
  ASSERT_EQ(start_texture_recording(handle_), 0);
  EXPECT_EQ(start_texture_recording(handle_), 1);
  cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  const cv::Mat original = frame.clone();
  EXPECT_EQ(record_texture_frame(handle_, frame.data, "A\nB"), 0);
  EXPECT_EQ(record_texture_frame(handle_, frame.data, nullptr), 0);
  EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0);
  ASSERT_TRUE(Eventually([&] { return log_.contains("[info] Encoder output: x"); }));
  EXPECT_EQ(stop_texture_recording(handle_), 0);
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    return fs::file_size(root_.path() / "kept.raw", ec) == 2 * kFrameBytes;
  }));
  const std::string kept = Read(root_.path() / "kept.raw");
  const cv::Mat first(1080, 1920, CV_8UC4, const_cast<char*>(kept.data()));
  const cv::Mat second(1080, 1920, CV_8UC4, const_cast<char*>(kept.data() + kFrameBytes));
  EXPECT_EQ(cv::norm(second, original, cv::NORM_INF), 0.0);
  // The two lines are drawn in (0, 0, 255, 0) near x = 10 above baselines 30 and 60, nowhere else.
  auto inked = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 60; ++x)
        if (first.at<cv::Vec4b>(y, x) == cv::Vec4b(0, 0, 255, 0)) ++n;
    return n;
  };
  EXPECT_GT(inked(5, 33), 20);
  EXPECT_GT(inked(35, 63), 20);
  EXPECT_EQ(inked(66, 120), 0);

  const auto rec = StubRecord();
  const std::vector<std::string> expected{
      "-y", "-hwaccel", "d3d12va", "-f", "rawvideo", "-vcodec", "rawvideo", "-pixel_format", "rgba", "-colorspace",
      "bt709", "-video_size", "1920x1080", "-framerate", "30", "-loglevel", "warning", "-i", "-", "-c:v", "h264_qsv",
      "-preset", "veryfast", "-global_quality", "28", "C:\\Users\\Ann Lee\\tex.mp4"};
  std::vector<std::string> argv = rec["argv"].get<std::vector<std::string>>();
  argv.erase(argv.begin());
  EXPECT_EQ(argv, expected);

  // Debian's ffmpeg re-encodes the kept bytes to exactly the frames sent.
  const std::string count =
      "ffmpeg -v error -f rawvideo -pixel_format rgba -video_size 1920x1080 -i '" + (root_.path() / "kept.raw").string() +
      "' -c:v libx264 -f null - -progress - 2>/dev/null | grep '^frame=' | tail -1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(count.c_str(), "r"), ::pclose);
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p.get()));
  EXPECT_EQ(std::string(buf), "frame=2\n");
}

TEST_F(TextureRecorderTest, LifecycleAnswers) {
  cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(0));
  EXPECT_EQ(start_texture_recording(handle_), 1);
  EXPECT_EQ(record_texture_frame(handle_, frame.data, ""), 0);
  EXPECT_TRUE(log_.contains("[error] Processor not initialized!"));
  ASSERT_EQ(initialize_texture_recorder(handle_, Config().c_str()), 0);
  EXPECT_EQ(record_texture_frame(handle_, frame.data, ""), 0);
  EXPECT_TRUE(log_.contains("[error] Could not queue data on processing queue! Not in run mode!"));
  EXPECT_EQ(start_texture_recording(handle_), 0);
  EXPECT_EQ(stop_texture_recording(handle_), 0);
  EXPECT_TRUE(log_.contains("[info] Stopping TextureVideoRecorder"));
  EXPECT_EQ(stop_texture_recording(handle_), 0);
  EXPECT_EQ(start_texture_recording(handle_), 1);
  EXPECT_EQ(record_texture_frame(handle_, nullptr, "A"), 1);
  EXPECT_EQ(record_texture_frame(nullptr, frame.data, "A"), 1);
  EXPECT_EQ(initialize_texture_recorder(nullptr, "{}"), 1);
  EXPECT_EQ(start_texture_recording(nullptr), 1);
  EXPECT_EQ(stop_texture_recording(nullptr), 1);
  free_texture_recorder(nullptr);
}

TEST_F(TextureRecorderTest, BadConfigurationsAreRefused) {
  EXPECT_EQ(initialize_texture_recorder(handle_, Config("processing_wait_time_for_flushing_queue_ms").c_str()), 1);
  EXPECT_TRUE(log_.contains("[warning] Couldn't find processing_wait_time_for_flushing_queue_ms in yaml"));
  EXPECT_TRUE(log_.containsSubstring("[error] TextureVideoRecorder failed to parse config: "));
  EXPECT_EQ(initialize_texture_recorder(handle_, Config("", "16").c_str()), 1);
  EXPECT_EQ(initialize_texture_recorder(handle_, "[not: closed"), 1);
  EXPECT_EQ(start_texture_recording(handle_), 1);  // nothing was configured
}

// An encoder that could not finish its video (it failed writing it, or went away and refused the
// frames): the stop reports failure with one error line for the video; a sound one still succeeds.
TEST_F(TextureRecorderTest, AVideoThatLostFramesFailsTheStopWithOneError) {
  struct Case {
    const char* script;
    int stop;
    const char* error;  // the one error line's start; none when empty
  };
  const Case cases[] = {
      {R"({"stdinToFile": "kept.raw", "exitCode": 3})", 1, "[error] Encoder did not finish C:\\Users\\Ann Lee\\tex.mp4 (exit code 3)"},
      {R"({"exitCode": 0})", 1, "[error] Failed to write frame to the encoder of C:\\Users\\Ann Lee\\tex.mp4"},
      {R"({"stdinToFile": "kept.raw"})", 0, ""},
  };
  cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    log_.clear();
    std::ofstream(root_.path() / "ctl/ffmpeg.exe.json") << c.script;
    ASSERT_EQ(initialize_texture_recorder(handle_, Config().c_str()), 0);
    ASSERT_EQ(start_texture_recording(handle_), 0);
    EXPECT_EQ(record_texture_frame(handle_, frame.data, ""), 0);
    EXPECT_EQ(record_texture_frame(handle_, frame.data, ""), 0);
    EXPECT_EQ(stop_texture_recording(handle_), c.stop) << log_.dump();
    EXPECT_EQ(log_.countSubstring("[error] "), std::string(c.error).empty() ? 0u : 1u) << log_.dump();
    if (*c.error) {
      EXPECT_TRUE(log_.containsSubstring(c.error)) << log_.dump();
    }
  }
}

}  // namespace
