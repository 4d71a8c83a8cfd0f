#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "config/default_config.h"
#include "rsa_test_keys.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "tools/cv_recorder/headset_camera_rig_recorder.h"
#include "utils/crypto/crypto_utils.h"
#include "w32/ctl/process.h"
#include "w32/strings.h"

using namespace Ombrivance::Sensors;
using namespace Ombrivance::Tools;
namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;

namespace {

constexpr std::int64_t kMs = 1'000'000;

std::uintmax_t Size(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Waits (generous real-time guard) until the images file holds `frames` frames.
bool WaitForImages(const fs::path& p, std::size_t frames) {
  return testsupport::Eventually([&] { return Size(p) >= frames * 307200u; });
}

CameraFrame Frame(bool right, std::int64_t ns, int value) {
  CameraFrame f;
  f.image = cv::Mat(640, 480, CV_8UC1, cv::Scalar(value));
  f.is_right_camera = right;
  f.location = right ? SensorLocation::kRight : SensorLocation::kLeft;
  f.original_timestamp_ns = ns;
  f.timestamp_ns = ns;
  return f;
}

class RigRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_test::InstallFfmpeg(root_.path());
    keyFile_ = dir_.write("keys/public.pem", perception_test::TestKeys().public_pem);
  }
  // The built-in rig section writing into `out`; images instead of videos unless asked.
  YAML::Node Rig(const fs::path& out, bool video = false) const {
    const YAML::Node doc = Ombrivance::Config::GetDefaultConfig("recorder_config.yaml");
    YAML::Node rig = YAML::Clone(doc["sensors"]["left_right_camera"]);
    rig["base_path"] = WindowsPath(out);
    rig["quorvane_encryption_key"] = WindowsPath(keyFile_);
    for (const char* cam : {"left_camera", "right_camera"}) {
      rig[cam]["video_recorder"]["path_to_ffmpeg"] = "C:\\tools";
      rig[cam]["video_recorder_enabled"] = video;
      rig[cam]["image_recorder_enabled"] = !video;
    }
    return rig;
  }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"tools_rig"};
  testsupport::PerceptionLogCapture log_;
  fs::path keyFile_;
};

TEST_F(RigRecorderTest, TheSessionKeyIsSavedEncryptedAndGivenToBothEncoders) {
  std::string keys[2];
  for (int run = 0; run < 2; ++run) {
    const fs::path out = dir_ / ("rec" + std::to_string(run));
    fs::create_directories(out);
    w32::ctl::Processes::clearJournal();
    HeadsetCameraRigRecorder rec;
    ASSERT_TRUE(rec.Initialize(Rig(out, true)));
    const std::string enc = Read(out / "recording-key.enc");
    ASSERT_TRUE(std::regex_match(enc, std::regex("[0-9a-f]{512}")));
    const auto key = Ombrivance::Utils::DecryptString(enc, perception_test::TestKeys().private_pem);
    ASSERT_TRUE(key);
    ASSERT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{32}")));
    keys[run] = *key;
    const auto launches = w32::ctl::Processes::launches();
    ASSERT_EQ(launches.size(), 2u);
    for (const auto& l : launches) {
      EXPECT_NE(w32::ToUtf8(l.commandLine).find(" -encryption_key " + *key + " "), std::string::npos);
    }
    EXPECT_FALSE(log_.containsSubstring(*key));
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(RigRecorderTest, KeySetUpFailuresWriteNoFile) {
  YAML::Node noKey = Rig(dir_.path());
  noKey.remove("quorvane_encryption_key");
  HeadsetCameraRigRecorder a;
  EXPECT_FALSE(a.Initialize(noKey));
  EXPECT_TRUE(log_.contains("[critical] Quorvane encryption key is not set"));

  YAML::Node missing = Rig(dir_.path());
  missing["quorvane_encryption_key"] = "Z:\\nowhere\\key.pem";
  HeadsetCameraRigRecorder b;
  EXPECT_FALSE(b.Initialize(missing));
  EXPECT_TRUE(log_.contains("[critical] Quorvane public key file does not exist: Z:\\nowhere\\key.pem"));

  YAML::Node notPem = Rig(dir_.path());
  notPem["quorvane_encryption_key"] = WindowsPath(dir_.write("bad.pem", "not a key"));
  HeadsetCameraRigRecorder c;
  EXPECT_FALSE(c.Initialize(notPem));
  EXPECT_TRUE(log_.contains("[critical] Failed to encrypt session key"));
  EXPECT_TRUE(log_.contains("[critical] Failed to encrypt and save session key"));
  EXPECT_FALSE(fs::exists(dir_ / "recording-key.enc"));
}

TEST_F(RigRecorderTest, SingleFramesArePairedWithinTheToleranceAndRigFramesGoStraightOn) {
  HeadsetCameraRigRecorder rec;
  ASSERT_TRUE(rec.Initialize(Rig(dir_.path())));
  SensorHub::GetInstance().PublishSample(Frame(false, 50 * kMs, 9));  // before Start: ignored
  ASSERT_TRUE(rec.Start());
  EXPECT_FALSE(rec.Start());
  EXPECT_TRUE(log_.contains("[critical] Camera rig recorder already started"));
  const fs::path leftImages = dir_ / "LeftCam/Images.bin";
  const fs::path rightImages = dir_ / "RightCam/Images.bin";

  SensorHub::GetInstance().PublishSample(Frame(false, 100 * kMs, 1));
  SensorHub::GetInstance().PublishSample(Frame(true, 105 * kMs, 2));  // pairs with the left one
  ASSERT_TRUE(WaitForImages(leftImages, 1));
  ASSERT_TRUE(WaitForImages(rightImages, 1));

  SensorHub::GetInstance().PublishSample(Frame(false, 300 * kMs, 3));
  SensorHub::GetInstance().PublishSample(Frame(true, 311 * kMs, 4));  // 11 ms: no pair
  HeadsetCameraRig rig;
  rig.left = Frame(false, 500 * kMs, 5);
  rig.right = Frame(true, 500 * kMs, 6);
  SensorHub::GetInstance().PublishSample(rig);
  ASSERT_TRUE(WaitForImages(leftImages, 2));
  ASSERT_TRUE(WaitForImages(rightImages, 2));
  rec.Stop();
  EXPECT_TRUE(rec.Stop());
  SensorHub::GetInstance().PublishSample(rig);  // after Stop: ignored
  const std::string left = Read(leftImages), right = Read(rightImages);
  ASSERT_EQ(left.size(), 2u * 307200u);
  ASSERT_EQ(right.size(), 2u * 307200u);
  EXPECT_EQ(left[0], 1);
  EXPECT_EQ(right[0], 2);
  EXPECT_EQ(left[307200], 5);
  EXPECT_EQ(right[307200], 6);
}

TEST_F(RigRecorderTest, AZeroSizedSyncBufferNeverPairs) {
  YAML::Node cfg = Rig(dir_.path());
  cfg["camera_sync"]["max_queue_size"] = 0;
  HeadsetCameraRigRecorder rec;
  ASSERT_TRUE(rec.Initialize(cfg));
  ASSERT_TRUE(rec.Start());
  SensorHub::GetInstance().PublishSample(Frame(false, 100 * kMs, 1));
  SensorHub::GetInstance().PublishSample(Frame(true, 100 * kMs, 2));
  HeadsetCameraRig rig;
  rig.left = Frame(false, 200 * kMs, 5);
  rig.right = Frame(true, 200 * kMs, 6);
  SensorHub::GetInstance().PublishSample(rig);
  ASSERT_TRUE(WaitForImages(dir_ / "LeftCam/Images.bin", 1));
  rec.Stop();
  const std::string left = Read(dir_ / "LeftCam/Images.bin");
  ASSERT_EQ(left.size(), 307200u);
  EXPECT_EQ(left[0], 5);
}

}  // namespace
