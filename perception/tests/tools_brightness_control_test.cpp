#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/default_config.h"
#include "powershell_stub_support.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"

using Ombrivance::Sensors::CameraFrame;
using Ombrivance::Sensors::SensorHub;
using Ombrivance::Tools::BrightnessControlByCamera;
using powershell_stub::kGet;
using powershell_stub::Set;
namespace fs = std::filesystem;
namespace display = w32::ctl::display;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

class BrightnessControlTest : public ::testing::Test {
 protected:
  void Install(int level, const nlohmann::json& answers = nlohmann::json::object()) {
    panel_ = powershell_stub::Install(root_.path(), level, answers);
  }
  std::vector<std::string> Commands() const { return powershell_stub::Lines(root_.path()); }
  int Level() const { return display::BrightnessOf(panel_.adapter, panel_.targetId); }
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
  display::Seeded panel_;
};

TEST_F(BrightnessControlTest, HighGainDimsOnceAndStopRestoresTheFirstBrightness) {
  Install(50);
  {
    BrightnessControlByCamera control;
    ASSERT_TRUE(control.Initialize(Defaults()));
    ASSERT_TRUE(control.Start());
    Publish(5 * kSecond, 501, false, 11);
    ASSERT_TRUE(WaitForCommands(2));
    EXPECT_TRUE(testsupport::Eventually([&] { return Level() == 10; }));
    Publish(9 * kSecond, 501);  // brightness is 10 now: only read
    ASSERT_TRUE(WaitForCommands(3));
    ASSERT_TRUE(control.Stop());
    EXPECT_TRUE(control.Stop());
    EXPECT_EQ(Level(), 50);
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet, Set(10), kGet, Set(50)}));
  EXPECT_TRUE(log_.containsInOrder({"[info] Default brightness: 50", "[info] Current screen brightness: 50",
                                    "[info] Set low brightness, Original FrameID: 11, Gain: 501, Threshold: 500, "
                                    "Setting brightness to 10",
                                    "[info] Current screen brightness: 10", "[info] Resetting brightness to default: 50",
                                    "[info] BrightnessControlByCamera stopped"}));
  // One PowerShell for the control's whole life, reading its commands from standard input.
  const auto starts = powershell_stub::Starts(root_.path());
  ASSERT_EQ(starts.size(), 1u);
  const auto& argv = starts[0]["argv"];
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"-NoProfile", "-NoExit", "-Command", "-"}));
}

TEST_F(BrightnessControlTest, OnlyLeftFramesAtTheIntervalAreTakenAndMiddleGainsChangeNothing) {
  Install(10);
  BrightnessControlByCamera control;
  YAML::Node cfg = Defaults();
  cfg["high_brightness"] = 150;  // sent limited to 100
  ASSERT_TRUE(control.Initialize(cfg));
  ASSERT_TRUE(control.Start());
  Publish(3 * kSecond, 0);          // before the first interval since 0
  Publish(5 * kSecond, 0, true);    // right camera never counts
  Publish(4 * kSecond, 300);        // taken: gain between thresholds
  Publish(7 * kSecond, 0);          // 3 s after the last taken one
  Publish(8 * kSecond, 201);        // taken: just above the low-to-high threshold
  Publish(12 * kSecond, 200);       // taken: at the low-to-high threshold
  ASSERT_TRUE(WaitForCommands(4));
  EXPECT_TRUE(testsupport::Eventually([&] { return Level() == 100; }));
  control.Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet, kGet, kGet, Set(100), Set(10)}));
}

TEST_F(BrightnessControlTest, AnAnswerThatIsNoNumberChangesNothing) {
  Install(50, {{kGet, "Get-WmiObject : Not supported"}});
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(5 * kSecond, 900);
  ASSERT_TRUE(testsupport::Eventually([&] { return log_.containsSubstring("[error] Invalid argument: "); }));
  control.Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet}));
  EXPECT_EQ(Level(), 50);
  EXPECT_TRUE(log_.contains("[error] Invalid argument: invalid stoi argument"));
}

TEST_F(BrightnessControlTest, StopBeforeAnyProcessedFrameSendsNothing) {
  Install(70);
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(1 * kSecond, 900);  // inside the first interval
  control.Stop();
  EXPECT_TRUE(Commands().empty());
  // A new start learns the brightness to restore anew.
  ASSERT_TRUE(control.Start());
  Publish(5 * kSecond, 300);
  ASSERT_TRUE(WaitForCommands(1));
  control.Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{kGet, Set(70)}));
  EXPECT_TRUE(log_.contains("[info] Resetting brightness to default: 70"));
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
  EXPECT_TRUE(powershell_stub::Starts(root_.path()).empty());
}

TEST_F(BrightnessControlTest, WithoutPowerShellFramesChangeNothingAndStopSendsNothing) {
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(4 * kSecond, 900);
  EXPECT_TRUE(testsupport::Eventually([&] { return log_.containsSubstring("[error] Invalid argument: "); }));
  control.Stop();
  EXPECT_TRUE(log_.contains("[error] Process not running"));
  EXPECT_EQ(log_.countSubstring("Set low brightness"), 0u);
  EXPECT_EQ(log_.countSubstring("Resetting brightness"), 0u);
}

TEST(BrightnessAnswer, ParsesLikeTheRuntimesStoi) {
  struct Case {
    const char* line;
    std::optional<int> value;
    const char* error;
  } cases[] = {
      {"50", 50, nullptr},
      {"  \t+7 percent", 7, nullptr},
      {"-3", -3, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", -2147483647 - 1, nullptr},
      {"", std::nullopt, "[error] Invalid argument: invalid stoi argument"},
      {"done", std::nullopt, "[error] Invalid argument: invalid stoi argument"},
      {"- 5", std::nullopt, "[error] Invalid argument: invalid stoi argument"},
      {"2147483648", std::nullopt, "[error] Out of range: stoi argument out of range"},
      {"-99999999999999999999999", std::nullopt, "[error] Out of range: stoi argument out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::PerceptionLogCapture log;
    EXPECT_EQ(Ombrivance::Utils::ParseBrightnessAnswer(c.line), c.value);
    if (c.error) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
