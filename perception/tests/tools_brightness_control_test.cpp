#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/default_config.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"

using Ombrivance::Sensors::CameraFrame;
using Ombrivance::Sensors::SensorHub;
using Ombrivance::Tools::BrightnessControlByCamera;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kGet = "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightness).CurrentBrightness";
std::string Set(int level) {
  return "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightnessMethods).WmiSetBrightness(1, " +
         std::to_string(level) + "); echo done";
}

// PowerShell stand-in: keeps one brightness level, answers the two WMI commands and journals
// every line it is sent.
constexpr const char* kPowerShell = R"(#!/bin/sh
d=$(dirname "$0")
b=$(cat "$d/level")
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$d/commands.txt"
  case "$line" in
    *CurrentBrightness) echo "$b" ;;
    *"WmiSetBrightness(1, "*) b=${line#*WmiSetBrightness(1, }; b=${b%%)*}; echo done ;;
  esac
done
)";

class BrightnessControlTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  fs::path Folder() const { return root_.path() / "fs/c/Windows/System32/WindowsPowerShell/v1.0"; }
  void InstallPowerShell(int level) {
    fs::create_directories(Folder());
    std::ofstream(Folder() / "level") << level;
    const fs::path exe = Folder() / "powershell.exe";
    std::ofstream(exe) << kPowerShell;
    ::chmod(exe.c_str(), 0755);
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    std::ifstream in(Folder() / "commands.txt");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (generous real-time guard) until the stand-in has been sent `n` lines.
  bool WaitForCommands(std::size_t n) const {
    return testsupport::Eventually([&] { return Commands().size() >= n; });
  }
  static YAML::Node Defaults() {
    return YAML::Clone(Ombrivance::Config::GetDefaultConfig("brightness_control_config.yaml")["brightness_control_by_camera"]);
  }
  static void Publish(std::int64_t ns, std::int32_t gain, bool right = false, std::int64_t id = 1) {
    CameraFrame f;
    f.original_timestamp_ns = ns;
    f.original_frame_id = id;
    f.gain = gain;
    f.is_right_camera = right;
    SensorHub::GetInstance().PublishSample(f);
  }

  testsupport::ScopedSimRoot root_;
  testsupport::PerceptionLogCapture log_;
};

TEST_F(BrightnessControlTest, HighGainDimsOnceAndStopRestoresTheFirstBrightness) {
  InstallPowerShell(50);
  {
    BrightnessControlByCamera control;
    ASSERT_TRUE(control.Initialize(Defaults()));
    ASSERT_TRUE(control.Start());
    Publish(4 * kSecond, 501, false, 11);
    ASSERT_TRUE(WaitForCommands(2));
    Publish(8 * kSecond, 501);  // brightness is 10 now: only read
    ASSERT_TRUE(WaitForCommands(3));
    ASSERT_TRUE(control.Stop());
    EXPECT_TRUE(control.Stop());
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet, Set(10), kGet, Set(50)}));
  EXPECT_TRUE(log_.containsInOrder({"[info] Default brightness: 50", "[info] Current screen brightness: 50",
                                    "[info] Set low brightness, Original FrameID: 11, Gain: 501, Threshold: 500, "
                                    "Setting brightness to 10",
                                    "[info] Current screen brightness: 10", "[info] Resetting brightness to default: 50",
                                    "[info] BrightnessControlByCamera stopped"}));
}

TEST_F(BrightnessControlTest, OnlyLeftFramesAtTheIntervalAreTakenAndMiddleGainsChangeNothing) {
  InstallPowerShell(10);
  BrightnessControlByCamera control;
  YAML::Node cfg = Defaults();
  cfg["high_brightness"] = 150;  // sent limited to 100
  ASSERT_TRUE(control.Initialize(cfg));
  ASSERT_TRUE(control.Start());
  Publish(3 * kSecond, 0);          // before the first interval since 0
  Publish(5 * kSecond, 0, true);    // right camera never counts
  Publish(4 * kSecond, 300);        // taken: gain between thresholds
  Publish(7 * kSecond, 0);          // 3 s after the last taken one
  Publish(8 * kSecond, 200);        // taken: at the low-to-high threshold
  ASSERT_TRUE(WaitForCommands(3));
  control.Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet, kGet, Set(100), Set(10)}));
}

TEST_F(BrightnessControlTest, BadConfigurationsFailInitialize) {
  struct Case {
    const char* name;
    std::function<void(YAML::Node&)> edit;
  } cases[] = {
      {"missing key", [](YAML::Node& n) { n.remove("low_brightness"); }},
      {"interval above 32 bits", [](YAML::Node& n) { n["time_interval_ns"] = 5000000000LL; }},
      {"negative level", [](YAML::Node& n) { n["high_brightness"] = -1; }},
      {"not a map", [](YAML::Node& n) { n = YAML::Node("text"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PerceptionLogCapture log;
    YAML::Node cfg = Defaults();
    c.edit(cfg);
    BrightnessControlByCamera control;
    EXPECT_FALSE(control.Initialize(cfg));
    EXPECT_EQ(log.countSubstring("[error] Failed to initialize BrightnessControlByCamera: "), 1u);
  }
  testsupport::PerceptionLogCapture log;
  BrightnessControlByCamera control;
  YAML::Node cfg = Defaults();
  cfg.remove("high_brightness");
  EXPECT_FALSE(control.Initialize(cfg));
  EXPECT_TRUE(log.contains("[warning] Couldn't find high_brightness in yaml"));
}

TEST_F(BrightnessControlTest, WithoutPowerShellFramesChangeNothingAndStopSendsNothing) {
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(4 * kSecond, 900);
  EXPECT_TRUE(testsupport::Eventually([&] { return log_.containsSubstring("[error] Invalid argument: "); }));
  control.Stop();
  EXPECT_EQ(log_.countSubstring("Set low brightness"), 0u);
  EXPECT_EQ(log_.countSubstring("Resetting brightness"), 0u);
}

}  // namespace
