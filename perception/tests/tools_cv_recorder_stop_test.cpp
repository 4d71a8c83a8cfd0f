// Stopping a recording whose video encoders never exit, on the drivable clock: both encoders get
// one deadline together, and the rest of the stop does not wait for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quorvane/perception.h"
#include "recording_test_support.h"
#include "rsa_test_keys.h"
#include "testsupport/eventually.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"

namespace fs = std::filesystem;
using recording_test::WindowsPath;
using testsupport::Eventually;
using w32::ctl::Clock;
using namespace std::chrono_literals;

namespace {

const bool kManualClock = (Clock::manual(100s), true);

bool SomeoneWaitsUntil(w32::steady_clock::time_point deadline) {
  for (const auto& w : Clock::waiters())
    if (w.deadline == deadline) return true;
  return false;
}

}  // namespace

TEST(RecordingStop, TwoEncodersThatNeverExitShareOneDeadline) {
  ASSERT_EQ(initialize_sensor_hub(), 0);
  testsupport::ScopedSimRoot root;
  testsupport::TempDir dir("tools_stop");
  testsupport::PerceptionLogCapture log{testsupport::PerceptionLogCapture::kPattern,
                                        testsupport::PerceptionLogCapture::Replays::kSkipped};
  recording_test::InstallFfmpeg(root.path(), "w32stub");
  fs::create_directories(root.path() / "ctl");
  std::ofstream(root.path() / "ctl/ffmpeg.exe.json") << R"({"neverExit": true})";
  const fs::path key = dir.write("keys/public.pem", perception_test::TestKeys().public_pem);
  fs::create_directories(dir / "rec");
  const std::string doc = "output_path: '" + WindowsPath(dir / "rec") + "'\nquorvane_encryption_key: '" +
                          WindowsPath(key) +
                          "'\nenabled_sensors: [left_right_camera, headpose]\n"
                          "sensors:\n  left_right_camera:\n    left_camera:\n      video_recorder:\n"
                          "        path_to_ffmpeg: 'C:\\tools'\n    right_camera:\n      video_recorder:\n"
                          "        path_to_ffmpeg: 'C:\\tools'\n";
  CVRecorderHandle* handle = create_recorder();
  ASSERT_EQ(start_recording(handle, doc.c_str()), 0) << log.dump();

  const auto deadline = w32::steady_clock::now() + 10s;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // Two terminated encoders left their videos unfinished: the stop reports it.
    EXPECT_EQ(stop_recording(handle), 1);
    stopped.store(true);
  });
  EXPECT_TRUE(Eventually([&] { return SomeoneWaitsUntil(deadline); })) << log.dump();
  // The CSV file and the brightness control did not wait for the encoders.
  EXPECT_TRUE(Eventually([&] { return log.contains("[info] Stopped writer for sensor kHeadpose"); })) << log.dump();
  EXPECT_TRUE(log.contains("[info] BrightnessControlByCamera stopped")) << log.dump();
  EXPECT_FALSE(stopped.load());
  Clock::advanceTo(deadline);
  EXPECT_TRUE(Eventually([&] { return stopped.load(); })) << log.dump();
  // Waits one after the other would still hold the stop; let them end so the thread joins.
  while (!stopped.load()) Clock::advance(10s);
  stopper.join();
  EXPECT_EQ(log.countSubstring("FFMPEG video encoder did not finish its file within 10000 ms and was terminated"), 2u);
  free_recorder(handle);
}
