// The client's own exit code runs while the library is whole, as on Windows: from a global's
// destructor (made at the program's start, before the library's first use) or from an atexit
// handler registered before or after the first export call, the client joins its thread that
// feeds the sensors, stops and frees what it created, and the process ends with its own code.
// Each client is a child process; the library's own exit work comes after all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "inference_test_support.h"
#include "powershell_stub_support.h"
#include "quorvane/perception.h"
#include "recording_test_support.h"
#include "testsupport/client_child.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/infer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitCode = testsupport::kClientExitCode;

using testsupport::ExitPlace;
enum class Made { Manager, Recorder, Headpose, ScreenTracker };

std::string Name(ExitPlace w) { return testsupport::Name(w, "the library's first use"); }
const char* Name(Made m) {
  switch (m) {
    case Made::Manager: return "the perception manager";
    case Made::Recorder: return "a recorder";
    case Made::Headpose: return "the head-pose tracker";
    case Made::ScreenTracker: return "the screen tracker";
  }
  return "";
}

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The frame the exit code feeds: its IMU row closes with this client frame id.
constexpr std::int64_t kLastFrame = 4243;

// What the child made and what its exit code does with it; never destroyed, as the client's own
// state lives to its end.
struct Plan {
  bool armed = false;
  Made made = Made::Manager;
  fs::path folder;
  PerceptionManagerHandle* manager = nullptr;
  CVRecorderHandle* recorder = nullptr;
  HeadposeTrackerHandle* headpose = nullptr;
  ScreenTrackerHandle* screen = nullptr;
};
Plan& g_plan = *new Plan;
std::atomic<bool>& g_feeding = *new std::atomic<bool>(false);
std::thread*& g_feeder = *new std::thread*(nullptr);
std::atomic<std::int64_t>& g_fed = *new std::atomic<std::int64_t>(0);

// The client's log callback reads every text it is given, as a client copying them would.
void OnLog(int level, const char* logger, const char* function, const char* file, int line, const char* text) {
  static std::atomic<std::size_t>& read = *new std::atomic<std::size_t>(0);
  read += static_cast<std::size_t>(level + line) + std::strlen(logger) + std::strlen(function) + std::strlen(file) +
          std::strlen(text);
}

void Say(const std::string& what) {
  std::fprintf(stderr, "exit code: %s\n", what.c_str());
  std::fflush(stderr);
}

int FeedImu(std::int64_t frame) {
  const UnityFrameHeader header{frame * 1'000'000, frame * 1'000, 1, frame};
  const float gyro[3] = {0.01f, 0.02f, 0.03f}, accel[3] = {0, 0, 9.8f};
  return update_headset_imu(&header, gyro, accel);
}

int FeedStereo(std::int64_t frame) {
  static const std::vector<std::uint8_t>& pixels = *new std::vector<std::uint8_t>(2u * kWidth * kHeight, 90);
  const UnityFrameHeader header{frame * 1'000'000, frame * 1'000, 0, frame};
  const float position[3] = {0, 0, 0};
  const float rotation[4] = {0, 0, 0, 1};
  const UnityCameraInfo info{3, kWidth, kHeight, 300, 0};
  if (update_headpose(&header, position, rotation) != 0) return 1;
  return update_camera_frames(&header, &info, pixels.data());
}

// The client's sensor feed, as a headset's would be: IMU samples every millisecond, a stereo
// frame every twentieth.
void Feed() {
  for (std::int64_t frame = 1; g_feeding; ++frame) {
    FeedImu(frame);
    if (g_plan.made == Made::ScreenTracker && frame % 20 == 0) FeedStereo(frame);
    g_fed = frame;
    usleep(1'000);
  }
}

// Runs `call`, says what it answered; false unless it answered 0.
template <class F>
bool Answered(const char* name, F&& call) {
  const int result = call();
  Say(std::string(name) + " answered " + std::to_string(result));
  return result == 0;
}

bool ImuRowInFile() {
  std::ifstream in(g_plan.folder / "rec/IMU.csv", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("," + std::to_string(kLastFrame) + "\r\n") != std::string::npos;
}

void RunPlan() {
  if (!g_plan.armed) return;
  g_plan.armed = false;
  g_feeding = false;
  g_feeder->join();
  Say("the feed joined");
  bool ok = true;
  switch (g_plan.made) {
    case Made::Manager:
      ok &= Answered("stop_perception_manager", [] { return stop_perception_manager(g_plan.manager); });
      free_perception_manager(g_plan.manager);
      Say("free_perception_manager returned");
      break;
    case Made::Recorder:
      ok &= Answered("update_headset_imu", [] { return FeedImu(kLastFrame); });
      ok &= Answered("stop_recording", [] { return stop_recording(g_plan.recorder); });
      free_recorder(g_plan.recorder);
      Say("free_recorder returned");
      ok &= ImuRowInFile();
      Say(ImuRowInFile() ? "the last row is in the file" : "the last row is missing");
      break;
    case Made::Headpose: {
      ok &= Answered("update_headset_imu", [] { return FeedImu(kLastFrame); });
      std::int64_t stamp = 0;
      float pose[7] = {};
      ok &= Answered("get_headpose", [&] { return get_headpose(g_plan.headpose, &stamp, pose); });
      ok &= stamp == kLastFrame * 1'000'000;
      free_headpose_tracker(g_plan.headpose);
      Say("free_headpose_tracker returned");
      break;
    }
    case Made::ScreenTracker: {
      ScreenPose pose;
      std::memset(&pose, 0, sizeof pose);
      ok &= Answered("get_screen_pose", [&] { return get_screen_pose(g_plan.screen, &pose); });
      ok &= Answered("stop_screen_tracker", [] { return stop_screen_tracker(g_plan.screen); });
      free_screen_tracker(g_plan.screen);
      Say("free_screen_tracker returned");
      ok &= Answered("stop_perception_manager", [] { return stop_perception_manager(g_plan.manager); });
      free_perception_manager(g_plan.manager);
      Say("free_perception_manager returned");
      break;
    }
  }
  Say(ok ? "done" : "a call failed");
}

// The client's global, made at the program's start: destroyed after everything made later.
struct ClientGlobal {
  ClientGlobal() = default;
  ClientGlobal(const ClientGlobal&) = delete;
  ClientGlobal& operator=(const ClientGlobal&) = delete;
  ~ClientGlobal() { RunPlan(); }
};
ClientGlobal g_global;

std::string ManagerDocument(const fs::path& folder) {
  return inference_test::ManagerDocument("Z:" + (folder / "session").string(), "main");
}

// Makes and starts what the row names; the child ends with its own code when a step fails.
void Make(Made made, const fs::path& folder) {
  Plan& p = g_plan;
  if (initialize_sensor_hub() != 0) std::_Exit(3);
  if (made == Made::Manager || made == Made::ScreenTracker) {
    p.manager = create_perception_manager();
    if (initialize_perception_manager(p.manager, ManagerDocument(folder).c_str()) != 0) std::_Exit(4);
    if (start_perception_manager(p.manager) != 0) std::_Exit(5);
  }
  if (made == Made::Recorder) {
    p.recorder = create_recorder();
    const std::string doc = "output_path: '" + recording_test::WindowsPath(folder / "rec") +
                            "'\nenabled_sensors: [headset_imu, headpose]\n";
    if (start_recording(p.recorder, doc.c_str()) != 0) std::_Exit(6);
  }
  if (made == Made::Headpose) {
    p.headpose = create_headpose_tracker();
    if (initialize_headpose_tracker(p.headpose, inference_test::kIdentityImuCalibration) != 0) std::_Exit(7);
  }
  if (made == Made::ScreenTracker) {
    p.screen = create_screen_tracker();
    const std::string screenDocument = inference_test::ScreenTrackerDocument((folder / "dump").string());
    if (initialize_screen_tracker(p.screen, screenDocument.c_str()) != 0) std::_Exit(8);
    if (start_screen_tracker(p.screen) != 0) std::_Exit(9);
  }
}

// Waits until what the row made has taken the feed: a pose, or rows on their way.
void AwaitWork(Made made) {
  if (made == Made::ScreenTracker) {
    testsupport::AwaitOrQuit(
        [] {
          ScreenPose pose;
          std::memset(&pose, 0, sizeof pose);
          return get_screen_pose(g_plan.screen, &pose) == 0 && pose.timestamp_ns != 0;
        },
        10);
  } else if (made == Made::Headpose) {
    testsupport::AwaitOrQuit(
        [] {
          std::int64_t stamp = 0;
          float pose[7] = {};
          return get_headpose(g_plan.headpose, &stamp, pose) == 0;
        },
        10);
  } else {
    testsupport::AwaitOrQuit([] { return g_fed.load() > 50; }, 10);
  }
}

[[noreturn]] void Client(ExitPlace where, Made made, const fs::path& folder) {
  dup2(2, 1);  // the library's console lines go with the rest of the child's output
  w32::ctl::infer::SetDevices({"CPU", "GPU", "NPU"});
  inference_test::UseTestKey();
  if (where == ExitPlace::AtexitBefore) std::atexit(&RunPlan);
  native_register_log_callbacks(&OnLog);
  g_plan.made = made;
  g_plan.folder = folder;
  Make(made, folder);
  if (FeedImu(1) != 0) std::_Exit(11);  // the main thread feeds too
  g_feeding = true;
  g_feeder = new std::thread(Feed);
  AwaitWork(made);
  g_plan.armed = true;
  if (where == ExitPlace::AtexitAfter) std::atexit(&RunPlan);
  testsupport::MarkExit();
  std::exit(kExitCode);
}

int Rounds() {
  const char* v = std::getenv("QV_EXIT_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 3;
}


}  // namespace

TEST(ClientExitCode, StopsAndFreesWhatItMadeWhileTheLibraryIsWhole) {
  const int rounds = Rounds();
  double longest = 0;
  for (ExitPlace where : testsupport::kExitPlaces) {
    for (Made made : {Made::Manager, Made::Recorder, Made::Headpose, Made::ScreenTracker}) {
      const std::string row = Name(where) + " / " + Name(made);
      int clean = 0;
      for (int r = 0; r < rounds; ++r) {
        testsupport::ScopedSimRoot root;
        testsupport::TempDir folder("exit-code");
        powershell_stub::PlaceScreenTrackerPrograms(root.path());
        const auto run = testsupport::RunClient([&] { Client(where, made, folder.path()); }, 60);
        double took = 0;
        if (testsupport::ExpectExitedWith(run, kExitCode, {"exit code: done"}, row + ", round " + std::to_string(r), took))
          ++clean;
        longest = std::max(longest, took);
      }
      std::printf("%s: %d/%d clean\n", row.c_str(), clean, rounds);
      std::fflush(stdout);
    }
  }
  std::printf("longest exit: %.3f s\n", longest);
}
