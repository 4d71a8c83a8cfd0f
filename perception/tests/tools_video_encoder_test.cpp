#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "config/default_config.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "tools/video_encoder/ffmpeg_video_encoder.h"
#include "tools/video_encoder/opencv_video_encoder.h"
#include "tools/video_encoder/video_encoder_factory.h"
#include "w32/ctl/process.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace Ombrivance::Tools;
namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";

std::string Shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::array<char, 256> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

cv::Mat Frame(int value) { return cv::Mat(640, 480, CV_8UC1, cv::Scalar(value)); }

class VideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher stands in as ffmpeg.exe in C:\tools.
    recording_test::InstallFfmpeg(root_.path());
  }
  // The left camera's built-in section, writing under `base` (a Windows path).
  static YAML::Node Section(const std::string& base) {
    const YAML::Node doc = Ombrivance::Config::GetDefaultConfig("recorder_config.yaml");
    YAML::Node n = YAML::Clone(doc["sensors"]["left_right_camera"]["left_camera"]["video_recorder"]);
    n["base_path"] = base;
    n["path_to_ffmpeg"] = "C:\\tools";
    return n;
  }
  static std::string LastCommandLine() {
    const auto launches = w32::ctl::Processes::launches();
    return launches.empty() ? std::string() : w32::ToUtf8(launches.back().commandLine);
  }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"tools_video"};
  testsupport::PerceptionLogCapture log_;
};

TEST_F(VideoEncoderTest, FactoryMakesTheNamedEncoderOrLogsWhy) {
  struct Case {
    const char* type;
    bool made;
    const char* line;
  } cases[] = {
      {"ffmpeg", true, nullptr},
      {"opencv", true, nullptr},
      {"FFmpeg", false, "[error] No video encoder implementation specified"},
      {"android_media_ndk", false, "[error] AndroidMediaNDKVideoWriter is not supported on this platform"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    testsupport::PerceptionLogCapture log;
    auto enc = VideoEncoderFactory::CreateVideoEncoder(YAML::Node(c.type));
    EXPECT_EQ(enc != nullptr, c.made);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
  EXPECT_EQ(VideoEncoderFactory::CreateVideoEncoder(static_cast<VideoEncoderFactory::VideoEncoderImplementation>(9)),
            nullptr);
  EXPECT_TRUE(log_.contains("[error] Unknown video encoder implementation"));
  EXPECT_THROW(VideoEncoderFactory::CreateVideoEncoder(YAML::Node()), YAML::Exception);
}

TEST_F(VideoEncoderTest, OpenCvWriterOpensKnownCodecsOnly) {
  YAML::Node n = Section(dir_.path().string());
  n["path_for_recorded_video"] = "v.mp4";
  {
    n["codec"] = "H264";
    OpenCvVideoEncoder enc;
    EXPECT_FALSE(enc.Initialize(n));
    EXPECT_TRUE(log_.contains("[error] Unsupported codec: H264"));
    EXPECT_FALSE(enc.EncodeFrame(Frame(1)));
  }
  {
    n["codec"] = "mp4v";
    OpenCvVideoEncoder enc;
    ASSERT_TRUE(enc.Initialize(n));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(enc.EncodeFrame(Frame(40 * i)));
    EXPECT_TRUE(enc.Shutdown());
    EXPECT_TRUE(enc.Shutdown());
  }
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                (dir_ / "v.mp4").string() + "'"),
            "3");
  YAML::Node bad = n;
  bad.remove("fps");
  OpenCvVideoEncoder enc;
  EXPECT_FALSE(enc.Initialize(bad));
  EXPECT_TRUE(log_.containsSubstring("[error] OpenCvVideoEncoder failed to parse config: "));
}

TEST_F(VideoEncoderTest, ArgumentsKeepTheOutputPathWholeAndAddTheKeyOnlyWhenGiven) {
  FfmpegVideoEncoder::Config c = Section("C:\\Users\\Ann Lee\\rec").as<FfmpegVideoEncoder::Config>();
  const std::vector<std::string> plain{"-hide_banner", "-loglevel", "error",    "-y",      "-s",     "480x640",
                                       "-pixel_format", "gray",     "-f",       "rawvideo", "-r",    "30",
                                       "-i",           "pipe:",     "-vcodec",  "libx264", "-crf",   "23"};
  std::vector<std::string> expected = plain;
  expected.push_back("C:\\Users\\Ann Lee\\rec/LeftCam/Video.mp4");
  EXPECT_EQ(FfmpegVideoEncoder::BuildArguments(c), expected);
  YAML::Node keyed = Section("C:\\Users\\Ann Lee\\rec");
  keyed["encryption_key"] = kKey;
  c = keyed.as<FfmpegVideoEncoder::Config>();
  expected = plain;
  expected.insert(expected.end(), {"-encryption_scheme", "cenc-aes-ctr", "-encryption_key", kKey, "-encryption_kid",
                                   std::string(32, '0'), "C:\\Users\\Ann Lee\\rec/LeftCam/Video.mp4"});
  EXPECT_EQ(FfmpegVideoEncoder::BuildArguments(c), expected);
  keyed["encryption_key"] = "";
  c = keyed.as<FfmpegVideoEncoder::Config>();
  EXPECT_EQ(FfmpegVideoEncoder::BuildArguments(c).size(), plain.size() + 1);
}

TEST_F(VideoEncoderTest, ConfigurationErrorsAreLoggedWithTheKeyMasked) {
  YAML::Node n = Section(dir_.path().string());
  n["encryption_key"] = kKey;
  n.remove("crf");
  FfmpegVideoEncoder enc;
  EXPECT_FALSE(enc.Initialize(n));
  EXPECT_TRUE(log_.contains("[warning] Couldn't find crf in yaml"));
  EXPECT_TRUE(log_.containsSubstring("[error] FfmpegVideoEncoder failed to parse config: "));
  EXPECT_TRUE(log_.containsSubstring("encryption_key: \"****\"") || log_.containsSubstring("encryption_key: ****"));
  EXPECT_FALSE(log_.containsSubstring(kKey));

  YAML::Node nowhere = Section(dir_.path().string());
  nowhere["path_to_ffmpeg"] = "C:\\empty";
  FfmpegVideoEncoder missing;
  EXPECT_FALSE(missing.Initialize(nowhere));
  EXPECT_TRUE(log_.contains("[error] FFMPEG not found in PATH"));
}

TEST_F(VideoEncoderTest, FfmpegEncryptsTheFramesIntoAFolderWithABlank) {
  const fs::path folder = dir_ / "Ann Lee";
  fs::create_directories(folder / "LeftCam");
  YAML::Node n = Section(WindowsPath(folder));
  n["encryption_key"] = kKey;
  FfmpegVideoEncoder enc;
  ASSERT_TRUE(enc.Initialize(n));
  const std::string cmd = LastCommandLine();
  EXPECT_NE(cmd.find("-hide_banner -loglevel error -y -s 480x640 -pixel_format gray -f rawvideo -r 30 -i pipe: "
                     "-vcodec libx264 -crf 23 -encryption_scheme cenc-aes-ctr -encryption_key " + kKey +
                     " -encryption_kid 00000000000000000000000000000000 \"" + WindowsPath(folder) + "/LeftCam/Video.mp4\""),
            std::string::npos)
      << cmd;
  EXPECT_EQ(w32::ctl::Processes::launches().back().flags & w32::CREATE_NO_WINDOW, w32::CREATE_NO_WINDOW);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(enc.EncodeFrame(Frame(50 * i)));
  EXPECT_TRUE(enc.Shutdown());
  EXPECT_TRUE(enc.Shutdown());
  EXPECT_FALSE(log_.containsSubstring(kKey));
  const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 ";
  const std::string file = "'" + (folder / "LeftCam/Video.mp4").string() + "'";
  EXPECT_EQ(Shell(probe + "-decryption_key " + kKey + " " + file), "5");
  // Decoded with the key, the frames are those sent (grey levels within the codec's loss).
  const std::string mean = Shell("ffmpeg -v error -decryption_key " + kKey + " -i " + file +
                               " -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - | grep YAVG");
  EXPECT_NE(mean.find("YAVG=200"), std::string::npos) << mean;
}

TEST_F(VideoEncoderTest, AKilledFfmpegFailsTheNextFrameOnce) {
  fs::create_directories(dir_ / "LeftCam");
  FfmpegVideoEncoder enc;
  ASSERT_TRUE(enc.Initialize(Section(WindowsPath(dir_.path()))));
  const w32::DWORD pid = w32::ctl::Processes::launches().back().pid;
  w32::HANDLE h = w32::OpenProcess(w32::PROCESS_TERMINATE | w32::SYNCHRONIZE, 0, pid);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(w32::TerminateProcess(h, 9));
  w32::WaitForSingleObject(h, 20000);
  w32::CloseHandle(h);
  EXPECT_FALSE(enc.EncodeFrame(Frame(1)));
  EXPECT_FALSE(enc.EncodeFrame(Frame(2)));
  EXPECT_EQ(log_.count("[error] ffmpeg exited"), 1u);
  // The video lost its frames: the stop says so, without a second error line for the file.
  EXPECT_FALSE(enc.Shutdown());
  EXPECT_EQ(log_.countSubstring("[error] "), 1u);
}

}  // namespace
