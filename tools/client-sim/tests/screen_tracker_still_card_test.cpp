// The client's screen tracking with the real still-card: the perception library loaded from its
// Windows folder (with still-card.exe, its models and the pattern picture beside it), the screen
// tracker started with its built-in still-card settings, the window engine of this process
// listing still-card's window, and the tracker's stop ending still-card cleanly.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quorvane/perception.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window_content.h"
#include "w32/display.h"
#include "w32/process.h"
#include "w32/window.h"
#include "w32/files.h"
#include "desktop_state/window_layout_manager.h"
#include "windows/window_manager.h"

namespace {

namespace fs = std::filesystem;
namespace cd = w32::ctl::display;

constexpr char kFolder[] = "C:\\Program Files\\Virelith";

// The perception exports this client calls.
struct Perception {
  void* lib = nullptr;
  int32_t (*initialize_sensor_hub)() = nullptr;
  PerceptionManagerHandle* (*create_perception_manager)() = nullptr;
  int32_t (*initialize_perception_manager)(PerceptionManagerHandle*, const char*) = nullptr;
  int32_t (*start_perception_manager)(PerceptionManagerHandle*) = nullptr;
  void (*free_perception_manager)(PerceptionManagerHandle*) = nullptr;
  ScreenTrackerHandle* (*create_screen_tracker)() = nullptr;
  int32_t (*initialize_screen_tracker)(ScreenTrackerHandle*, const char*) = nullptr;
  int32_t (*start_screen_tracker)(ScreenTrackerHandle*) = nullptr;
  int32_t (*stop_screen_tracker)(ScreenTrackerHandle*) = nullptr;
  void (*free_screen_tracker)(ScreenTrackerHandle*) = nullptr;

  template <class F>
  bool Bind(const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
  }
  bool Load(const fs::path& file) {
    lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    return lib && Bind("initialize_sensor_hub", initialize_sensor_hub) &&
           Bind("create_perception_manager", create_perception_manager) &&
           Bind("initialize_perception_manager", initialize_perception_manager) &&
           Bind("start_perception_manager", start_perception_manager) &&
           Bind("free_perception_manager", free_perception_manager) &&
           Bind("create_screen_tracker", create_screen_tracker) &&
           Bind("initialize_screen_tracker", initialize_screen_tracker) &&
           Bind("start_screen_tracker", start_screen_tracker) && Bind("stop_screen_tracker", stop_screen_tracker) &&
           Bind("free_screen_tracker", free_screen_tracker);
  }
};

// The library's log lines, as the client receives them.
std::mutex g_logMutex;
std::vector<std::string> g_log;
void OnLog(int, const char*, const char*, const char*, int, const char* message) {
  std::lock_guard lk(g_logMutex);
  g_log.emplace_back(message ? message : "");
}
bool Logged(const std::string& part) {
  std::lock_guard lk(g_logMutex);
  for (const auto& l : g_log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// What the window engine tells its client.
class Host : public paneforge::WindowManagerHost {
 public:
  void Send(const Message& m) override {
    std::lock_guard lk(mutex_);
    messages_.push_back(m);
  }
  paneforge::VirtualDisplayInfo VirtualDisplay() override { return {{0, 0, 1920, 1080}, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }
  bool Added(w32::HWND h) {
    std::lock_guard lk(mutex_);
    for (const auto& m : messages_)
      if (m.kind == PF_MSG_WINDOW_ADDED && m.value == reinterpret_cast<std::uintptr_t>(h)) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

const char* kCamera =
    "{extrinsics_matrix: [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
    "intrinsics_k_matrix: [[500, 0, 320], [0, 500, 240], [0, 0, 1]], "
    "instrinsics_distortion_array: [0, 0, 0, 0, 0], width: 640, height: 480, projection_model: 0}";

TEST(ScreenTrackerWithStillCard, TheBuiltInStillCardShowsThePatternOnThePanel) {
  testsupport::ScopedSimRoot root;
  // The tracker's stop gives still-card a second to end, which a sanitized still-card may need more than.
  if (testsupport::ProgramEndTimeScale() != 1.0) w32::ctl::Clock::scaled(testsupport::ProgramEndTimeScale());
  setenv("QUORVANE_MODEL_KEY", QV_TEST_MODEL_KEY, 1);
  setenv("QUORVANE_MODEL_IV", QV_TEST_MODEL_IV, 1);
  // The laptop panel (not primary) beside an external monitor.
  cd::SeedExternalMonitor();
  cd::MonitorSpec panel;
  panel.adapter = cd::kGpuLuid;
  panel.targetId = 0x1100;
  panel.edid = cd::MakeEdid("BOE0A1C", "NE140WUM-N6G", 30, 19);
  panel.tech = w32::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
  panel.modes = {{1366, 768, 60}};
  panel.active = true;
  panel.position = w32::POINT{2560, 0};
  cd::AddMonitor(panel);

  // The installed folder: the library, still-card.exe, the models and the pattern picture.
  const fs::path folder = w32::NativePath(std::string_view(kFolder));
  fs::create_directories(folder);
  // A link of the file itself: the module's path is where it was loaded from, and a symbolic link
  // would name the build folder.
  std::error_code linked;
  fs::create_hard_link(PERCEPTION_LIBRARY, folder / "libquorvane-perception-unity.so", linked);
  if (linked) fs::copy_file(PERCEPTION_LIBRARY, folder / "libquorvane-perception-unity.so");
  fs::create_symlink(STILL_CARD_EXE, folder / "still-card.exe");
  fs::create_directory_symlink(MODELS_DIR, folder / "models");
  cv::Mat pattern(384, 683, CV_8UC3, cv::Scalar(0, 0, 255));
  pattern(cv::Rect(341, 0, 342, 384)).setTo(cv::Scalar(255, 0, 0));
  ASSERT_TRUE(cv::imwrite((folder / "still-card-test-image.png").string(), pattern));
  // The brightness control's PowerShell.
  const fs::path shell = root.path() / "fs/c/Windows/System32/WindowsPowerShell/v1.0";
  fs::create_directories(shell);
  fs::create_symlink(fs::path(BUILD_BIN) / "w32stub", shell / "powershell.exe");
  fs::create_directories(root.path() / "ctl");
  std::ofstream(root.path() / "ctl/powershell.exe.json") << R"({"echoStdin": true, "wmiBrightness": true})";

  Perception p;
  ASSERT_TRUE(p.Load(folder / "libquorvane-perception-unity.so")) << dlerror();
  auto registerLog = reinterpret_cast<void (*)(LogCallback)>(dlsym(p.lib, "native_register_log_callbacks"));
  ASSERT_NE(registerLog, nullptr);
  registerLog(&OnLog);
  ASSERT_EQ(p.initialize_sensor_hub(), 0);
  auto* manager = p.create_perception_manager();
  const std::string session = std::string(kFolder) + "\\session";
  const std::string managerDoc = "session_path: '" + session +
                                 "'\n"
                                 "cv_pipelines:\n"
                                 "  default_pipeline:\n"
                                 "    cv_pipeline_id: screen\n"
                                 "    skip_frame_heuristic: false\n"
                                 "    processing_queue_size: 8\n"
                                 "    sync_config: {max_queue_size: 5, max_time_diff_ns: 5000000}\n"
                                 "metrics_collector:\n"
                                 "  collect_interval_sec: 1\n"
                                 "  metrics_to_console_enabled: false\n"
                                 "  android_tag: perception-metrics\n"
                                 "  file_sink: {metrics_to_file_enabled: false, metrics_file_path: metrics.csv}\n";
  ASSERT_EQ(p.initialize_perception_manager(manager, managerDoc.c_str()), 0);
  ASSERT_EQ(p.start_perception_manager(manager), 0);

  // The client names its model and cameras; still-card comes from the built-in settings.
  auto* tracker = p.create_screen_tracker();
  const std::string doc = std::string("model_path: '") + kFolder + "\\models\\pattern'\n" +
                          "debug_mode: false\n"
                          "dump_folder: '" + kFolder + "\\dump'\n" +
                          "vidor_camera_calibration: {left_cam_calibration: " + kCamera +
                          ", right_cam_calibration: " + kCamera + "}\n";
  ASSERT_EQ(p.initialize_screen_tracker(tracker, doc.c_str()), 0);
  ASSERT_EQ(p.start_screen_tracker(tracker), 0);

  // still-card's window covers the panel with the pattern.
  w32::HWND card = nullptr;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return (card = w32::FindWindowW(u"Xaml_WindowedPopupClass", u"Virelith Screen")) != nullptr; }));
  w32::DWORD pid = 0;
  w32::GetWindowThreadProcessId(card, &pid);
  EXPECT_NE(pid, w32::GetCurrentProcessId());
  EXPECT_TRUE(testsupport::Eventually([&] {
    w32::RECT r{};
    return w32::GetWindowRect(card, &r) && r.left == 2560 && r.top == 0 && r.right == 2560 + 1366 && r.bottom == 768;
  }));
  // Its first paint is done (red left, blue right): a slow build may still be painting when the
  // window has its place, and the stop below gives still-card only a second to end.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto shown = w32::ctl::WindowContent::get(card);
    return shown && shown->width == 1366 && shown->height == 768 && (shown->at(0, 0) & 0xffffff) == 0xff0000 &&
           (shown->at(1365, 767) & 0xffffff) == 0x0000ff;
  }));
  // Started by its Windows path with the picture beside the library.
  const auto process = w32::ctl::Processes::record(pid);
  ASSERT_TRUE(process.has_value());
  EXPECT_NE(process->value("commandLine", std::string()).find("C:\\Program Files\\Virelith/still-card-test-image.png"),
            std::string::npos)
      << process->dump();

  // The window engine of this process lists it.
  {
    auto host = std::make_unique<Host>();
    Host* seen = host.get();
    paneforge::WindowManager engine(std::move(host), false);
    engine.Initialize(u"", false, false, true);
    if (auto* layout = engine.LayoutManager()) layout->Unsubscribe();
    EXPECT_TRUE(testsupport::Eventually([&] {
      engine.RunPass();
      return seen->Added(card);
    }));
  }

  // The tracker's stop closes still-card's input: it ends by itself (after its "Done!") with exit
  // code 0, before the wrapper would terminate it.
  EXPECT_EQ(p.stop_screen_tracker(tracker), 0);
  EXPECT_FALSE(w32::IsWindow(card));
  EXPECT_TRUE(Logged("Shuting down process: Done(0)"));
  EXPECT_FALSE(Logged("Terminating process"));
  EXPECT_FALSE(Logged("Failed to load image"));
  EXPECT_TRUE(w32::ctl::MessageBoxes::rootJournal().empty());
  p.free_screen_tracker(tracker);
  p.free_perception_manager(manager);
}

}  // namespace
