// Loads the shared library the way the client does and drives it through its C exports only.
// Not unloaded after a test: the library keeps process-wide objects until exit, as in the client.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/perception.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path LibraryPath() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "bin" / "libquorvane-perception-unity.so";
}

std::mutex gMutex;
std::vector<std::string> gLines;

void Capture(int, const char*, const char*, const char*, int, const char* text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.emplace_back(text);
}

bool Logged(const std::string& message) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (const auto& l : gLines) {
    if (l.find(message) != std::string::npos) return true;
  }
  return false;
}

template <typename F>
F Sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

TEST(PerceptionLibrary, LoadsAndTakesSensorFramesThroughItsExports) {
  const auto path = LibraryPath();
  if (!fs::exists(path)) GTEST_SKIP() << "library not built: " << path;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();

  for (const char* name : {"get_version", "native_register_log_callbacks", "initialize_sensor_hub", "update_headpose",
                           "update_headset_imu", "update_headset_imu_calibration", "update_headset_magnetometer",
                           "update_camera_frame", "update_camera_frames", "initialize_sensor_reader",
                           "register_uncalibrated_callback", "register_calibrated_callback"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  auto getVersion = Sym<const char* (*)()>(lib, "get_version");
  auto registerLog = Sym<void (*)(LogCallback)>(lib, "native_register_log_callbacks");
  auto initHub = Sym<int32_t (*)()>(lib, "initialize_sensor_hub");
  auto imu = Sym<int32_t (*)(const UnityFrameHeader*, const float*, const float*)>(lib, "update_headset_imu");
  auto camera =
      Sym<int32_t (*)(const UnityFrameHeader*, const UnityCameraInfo*, const uint8_t*)>(lib, "update_camera_frame");
  ASSERT_TRUE(getVersion && registerLog && initHub && imu && camera);

  EXPECT_NE(std::string(getVersion()), "");
  registerLog(&Capture);
  EXPECT_EQ(initHub(), 0);
  EXPECT_TRUE(Logged("===> Registering Unity sensor provider to the sensor hub!"));
  EXPECT_TRUE(Logged("===> Registering Calibrated sensor provider to the sensor hub!"));
  EXPECT_TRUE(Logged("Enabling sensor: kHeadsetIMU"));

  const UnityFrameHeader h{1, 2, 3, 4};
  const float g[3] = {1, 2, 3}, a[3] = {4, 5, 6};
  EXPECT_EQ(imu(&h, g, a), 0);
  EXPECT_EQ(imu(nullptr, g, a), 1);  // the IMU stream is on, so the header is checked
  EXPECT_EQ(camera(&h, nullptr, nullptr), 0);  // nobody listens to the cameras
  registerLog(nullptr);
}

TEST(PerceptionLibrary, ManagerLifecycleThroughTheExports) {
  const auto path = LibraryPath();
  if (!fs::exists(path)) GTEST_SKIP() << "library not built: " << path;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = Sym<PerceptionManagerHandle* (*)()>(lib, "create_perception_manager");
  auto init = Sym<int32_t (*)(PerceptionManagerHandle*, const char*)>(lib, "initialize_perception_manager");
  auto start = Sym<int32_t (*)(PerceptionManagerHandle*)>(lib, "start_perception_manager");
  auto stop = Sym<int32_t (*)(PerceptionManagerHandle*)>(lib, "stop_perception_manager");
  auto destroy = Sym<void (*)(PerceptionManagerHandle*)>(lib, "free_perception_manager");
  auto monotonic = Sym<int64_t (*)()>(lib, "get_clock_monotonic_ns");
  auto toBoot = Sym<int64_t (*)()>(lib, "get_monotonic_to_bootime_clock_diff");
  auto toSystem = Sym<int64_t (*)()>(lib, "get_system_to_monotonic_clock_diff");
  ASSERT_TRUE(create && init && start && stop && destroy && monotonic && toBoot && toSystem);

  const testsupport::TempDir temp("perception-library");
  const fs::path session = temp / "session";
  const std::string document = "session_path: \"Z:" + session.string() +
                               "\"\n"
                               "cv_pipelines:\n"
                               "  default_pipeline: {cv_pipeline_id: lib, skip_frame_heuristic: true}\n"
                               "metrics_collector: {metrics_to_console_enabled: false}\n";
  PerceptionManagerHandle* manager = create();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(init(manager, document.c_str()), 0);
  EXPECT_TRUE(fs::exists(session / "perception.log"));
  EXPECT_TRUE(fs::exists(session / "perception_config.yaml"));
  EXPECT_TRUE(fs::is_directory(session / "perception_kpi"));
  EXPECT_EQ(start(manager), 0);
  EXPECT_EQ(stop(manager), 0);
  EXPECT_EQ(start(manager), 0);
  destroy(manager);
  destroy(nullptr);

  const int64_t a = monotonic();
  EXPECT_GE(monotonic(), a);
  EXPECT_GE(toBoot(), 0);
  EXPECT_LT(toSystem(), 0);  // monotonic minus the time since 1970
}
