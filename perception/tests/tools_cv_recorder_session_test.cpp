#include <gtest/gtest.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quorvane/perception.h"
#include "powershell_stub_support.h"
#include "rsa_test_keys.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/eventually.h"
#include "testsupport/full_disk.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/process.h"
#include "w32/strings.h"

namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;
using testsupport::Eventually;

namespace {


// The whole names the layer keeps for this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<w32::DWORD>(std::stoul(e.path().filename().string()));
    names.push_back(w32::ToUtf8(w32::ctl::Threads::description(tid)));
  }
  return names;
}

std::mutex gErrorsMutex;
std::vector<std::string> gErrors;

// The client's log callback: keeps the error lines (level 4).
void KeepErrors(int level, const char*, const char*, const char*, int, const char* text) {
  if (level != 4) return;
  std::lock_guard<std::mutex> lock(gErrorsMutex);
  gErrors.emplace_back(text);
}

class RecordingSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(initialize_sensor_hub(), 0); }
  void SetUp() override {
    recording_test::InstallFfmpeg(root_.path());
    key_ = dir_.write("keys/public.pem", perception_test::TestKeys().public_pem);
    fs::create_directories(dir_ / "rec");
    handle_ = create_recorder();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { free_recorder(handle_); }
  // The client's document: the recording folder, the key and the test's ffmpeg folder, then `extra`.
  std::string Doc(const std::string& extra) const {
    std::string doc = "output_path: '" + WindowsPath(dir_ / "rec") + "'\nquorvane_encryption_key: '" +
                      WindowsPath(key_) + "'\nsensors:\n  left_right_camera:\n    left_camera:\n      video_recorder:\n"
                      "        path_to_ffmpeg: 'C:\\tools'\n    right_camera:\n      video_recorder:\n"
                      "        path_to_ffmpeg: 'C:\\tools'\n";
    return doc + extra;
  }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"tools_session"};
  testsupport::PerceptionLogCapture log_;
  fs::path key_;
  CVRecorderHandle* handle_ = nullptr;
};

TEST_F(RecordingSession, NoSensorsStillWritesTheScreenSizeAndStartsTheBrightnessControl) {
  ASSERT_EQ(start_recording(handle_, Doc("enabled_sensors: []\n").c_str()), 0);
  EXPECT_EQ(Read(dir_ / "rec/screen_dimensions.json"), "{\r\n    \"width_m\": 0,\r\n    \"height_m\": 0\r\n}\r\n");
  // The thread names itself once it runs.
  EXPECT_TRUE(testsupport::Eventually([&] {
    const auto names = ThreadNames();
    return std::find(names.begin(), names.end(), "Algo-BrightnessControlByCameraFormCvRecorder") != names.end();
  }));
  EXPECT_EQ(stop_recording(handle_), 0);
  EXPECT_TRUE(log_.contains("[info] BrightnessControlByCamera stopped"));
}

TEST_F(RecordingSession, SensorListMistakes) {
  EXPECT_EQ(start_recording(handle_, Doc("enabled_sensors: [left_camera]\n").c_str()), 1);
  EXPECT_TRUE(log_.contains("[critical] Sensor left_camera not found in config"));
  EXPECT_EQ(start_recording(handle_, Doc("enabled_sensors: [headpose, headpose]\n").c_str()), 1);
  EXPECT_TRUE(log_.contains("[critical] Failed to initialize sensor csv recorder"));
  EXPECT_TRUE(log_.contains("[error] Failed to start writer for sensor kHeadpose"));
  EXPECT_EQ(stop_recording(handle_), 0);

  ASSERT_EQ(start_recording(handle_, Doc("enabled_sensors: [headpose, foo]\n").c_str()), 0);
  EXPECT_TRUE(log_.contains("[error] Unknown sensor type (foo)"));
  EXPECT_TRUE(log_.contains("[info] Started writer for sensor kHeadpose"));
  const UnityFrameHeader h{1000, 1, 7, 8};
  const float position[3] = {0.1f, 1.5f, -0.25f};
  const float rotation[4] = {0, 0, 0, 1};
  ASSERT_EQ(update_headpose(&h, position, rotation), 0);
  EXPECT_EQ(stop_recording(handle_), 0);
  ASSERT_TRUE(Eventually([&] { return Read(dir_ / "rec/Headpose.csv").find(",8\r\n") != std::string::npos; }));
  const std::string csv = Read(dir_ / "rec/Headpose.csv");
  const auto row = csv.find("\r\n") + 2;
  EXPECT_EQ(csv.substr(row, 14), "0.1,1.5,-0.25,");
  EXPECT_EQ(csv.substr(csv.size() - 13), ",1000,1,7,8\r\n");
}

TEST_F(RecordingSession, TheDefaultSensorsRecordBothCamerasAsEncryptedVideos) {
  ASSERT_EQ(start_recording(handle_, Doc("").c_str()), 0);
  EXPECT_TRUE(log_.contains("[info] Started writer for sensor kLeftRightCamera"));
  EXPECT_EQ(w32::ctl::Processes::launches().size() >= 2, true);
  const float g[3] = {1, 2, 3}, a[3] = {4, 5, 6};
  const UnityFrameHeader h{5, 6, 7, 8};
  ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  EXPECT_EQ(stop_recording(handle_), 0);
  EXPECT_EQ(Read(dir_ / "rec/recording-key.enc").size(), 512u);
  ASSERT_TRUE(Eventually([&] { return Read(dir_ / "rec/IMU.csv").find("\r\n1,2,3,4,5,6,0,0,0,") != std::string::npos; }));
  for (const char* f : {"Headpose.csv", "ImuCalibration.csv", "MAG.csv", "UncalibratedGyro.csv", "UncalibratedAcc.csv",
                        "UncalibratedMag.csv", "LeftCam/metadata.csv", "RightCam/metadata.csv", "LeftCam/Video.mp4",
                        "RightCam/Video.mp4"}) {
    EXPECT_TRUE(fs::exists(dir_ / "rec" / f)) << f;
  }
}

TEST_F(RecordingSession, ImageSwitchTurnsBothCamerasToImageFiles) {
  ASSERT_EQ(start_recording(handle_, Doc("use_image_recorder: true\nenabled_sensors: [left_right_camera]\n").c_str()), 0);
  EXPECT_TRUE(log_.contains("[info] Using image-based recording (use_image_recorder=true)"));
  EXPECT_EQ(stop_recording(handle_), 0);
  EXPECT_TRUE(fs::exists(dir_ / "rec/LeftCam/Images.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "rec/RightCam/Images.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "rec/LeftCam/Video.mp4"));
}

TEST_F(RecordingSession, HandlesAndTextsThatCannotBeUsed) {
  EXPECT_EQ(stop_recording(handle_), 0);
  EXPECT_TRUE(log_.contains("[info] Cleared all writers"));
  EXPECT_EQ(start_recording(nullptr, "{}"), 1);
  EXPECT_EQ(stop_recording(nullptr), 1);
  EXPECT_EQ(initialize_recorder(nullptr, "{}"), 1);
  EXPECT_EQ(initialize_recorder(handle_, "a: b"), 0);
  EXPECT_EQ(start_recording(handle_, "[unclosed"), 1);
  EXPECT_TRUE(log_.containsSubstring("[error] start_recording failed: "));
  EXPECT_EQ(start_recording(handle_, "output_path: [1, 2]"), 1);
  free_recorder(nullptr);
  EXPECT_GE(get_csv_writer_queue_size(), 0);
  EXPECT_LE(get_csv_writer_queue_size(), 8192);
}

// A recording into a folder with 64 KiB free: every file that lost data gets one error line through
// the client's log callback, the files that fit get none, and the stop reports failure.
TEST_F(RecordingSession, AFullFolderFailsTheStopWithOneErrorPerFile) {
  testsupport::ScopedFullDisk disk(WindowsPath(dir_ / "rec"), 64 * 1024);
  powershell_stub::Place(root_.path());  // the brightness control finds PowerShell, as on a real machine
  {
    std::lock_guard<std::mutex> lock(gErrorsMutex);
    gErrors.clear();
  }
  native_register_log_callbacks(&KeepErrors);
  ASSERT_EQ(start_recording(handle_, Doc("use_image_recorder: true\n"
                                         "enabled_sensors: [headset_imu, headpose, left_right_camera]\n")
                                         .c_str()),
            0);
  const float g[3] = {0.5f, -1, 2}, a[3] = {0.25f, 9.75f, -3};
  for (std::int64_t i = 1; i <= 20000; ++i) {
    const UnityFrameHeader h{i, i, i, i};
    ASSERT_EQ(update_headset_imu(&h, g, a), 0);
  }
  // Two stereo frames of 640 x 480: each image is larger than the room left.
  std::vector<std::uint8_t> pixels(2u * 640u * 480u, 9);
  const UnityCameraInfo info{3, 640, 480, 300, 20};
  for (std::int64_t i = 1; i <= 2; ++i) {
    const UnityFrameHeader h{1000 * i, i, i, i};
    ASSERT_EQ(update_camera_frames(&h, &info, pixels.data()), 0);
  }
  std::vector<std::string> errors;
  auto count = [&](const std::string& part) {
    std::lock_guard<std::mutex> lock(gErrorsMutex);
    errors = gErrors;
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
  };
  // Frames still queued when the stop begins are not written: wait until each camera's worker has
  // tried its images file.
  EXPECT_TRUE(Eventually([&] { return count("LeftCam/Images.bin") > 0 && count("RightCam/Images.bin") > 0; }));
  EXPECT_EQ(stop_recording(handle_), 1);
  native_register_log_callbacks(nullptr);
  count("");
  std::string all;
  for (const auto& e : errors) all += e + "\n";
  const std::string rec = WindowsPath(dir_ / "rec");
  EXPECT_EQ(count(rec + "/IMU.csv"), 1) << all;
  EXPECT_EQ(count("LeftCam/Images.bin"), 1) << all;
  EXPECT_EQ(count("RightCam/Images.bin"), 1) << all;
  EXPECT_EQ(count("Headpose.csv"), 0) << all;
  // Nothing else: each error names its own file.
  for (const auto& e : errors) {
    SCOPED_TRACE(e);
    int files = 0;
    for (const char* f : {"/IMU.csv", "Images.bin", "metadata.csv"}) files += e.find(f) != std::string::npos;
    EXPECT_EQ(files, 1);
  }
  std::set<std::string> distinct(errors.begin(), errors.end());
  EXPECT_EQ(distinct.size(), errors.size()) << all;
  EXPECT_EQ(Read(dir_ / "rec/Headpose.csv").find("PositionX,"), 0u);
}

TEST_F(RecordingSession, AMissingFolderSkipsTheScreenFile) {
  const std::string missing = WindowsPath(dir_ / "nope");
  EXPECT_EQ(start_recording(handle_, ("output_path: '" + missing + "'\nenabled_sensors: []\n").c_str()), 0);
  EXPECT_TRUE(log_.contains("[error] Failed to open file " + missing + "/screen_dimensions.json"));
}

}  // namespace
