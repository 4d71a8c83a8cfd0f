// PowerShell answers are waited for at most 5 s of the drivable clock: a child that never
// answers cannot hold up Stop, and one that answers late is replaced before the next command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/default_config.h"
#include "powershell_stub_support.h"
#include "sensors/sensor_hub.h"
#include "testsupport/eventually.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "tools/brightness_control_by_camera/brightness_control_by_camera.h"
#include "w32/ctl/clock.h"

using Ombrivance::Sensors::CameraFrame;
using Ombrivance::Sensors::SensorHub;
using Ombrivance::Tools::BrightnessControlByCamera;
using powershell_stub::kGet;
using powershell_stub::Set;
using w32::ctl::Clock;
using namespace std::chrono_literals;

namespace {

const bool kManualClock = (Clock::manual(100s), true);
constexpr std::int64_t kSecond = 1'000'000'000;

class BrightnessTimeoutTest : public ::testing::Test {
 protected:
  static YAML::Node Defaults() {
    return YAML::Clone(Ombrivance::Config::GetDefaultConfig("brightness_control_config.yaml")["brightness_control_by_camera"]);
  }
  static void Publish(std::int64_t ns, std::int32_t gain) {
    CameraFrame f;
    f.original_timestamp_ns = ns;
    f.gain = gain;
    SensorHub::GetInstance().PublishSample(f);
  }
  // The worker waits for the answer to its get command (the line reached the stand-in).
  bool WaitForAnswerWait(std::size_t lines) {
    const auto deadline = w32::steady_clock::now() + 5s;
    return testsupport::Eventually([&] {
      if (powershell_stub::Lines(root_.path()).size() < lines) return false;
      for (const auto& w : Clock::waiters())
        if (w.deadline == deadline) return true;
      return false;
    });
  }

  testsupport::ScopedSimRoot root_;
  testsupport::PerceptionLogCapture log_;
};

TEST_F(BrightnessTimeoutTest, ANeverAnsweredGetLetsStopReturnAfterFiveSeconds) {
  powershell_stub::Install(root_.path(), 50, {{kGet, {{"never", true}}}});
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(5 * kSecond, 501);
  ASSERT_TRUE(WaitForAnswerWait(1));

  std::atomic<bool> stopped{false};
  const auto begin = w32::steady_clock::now();
  std::thread stopper([&] {
    control.Stop();
    stopped = true;
  });
  Clock::advance(4900ms);
  EXPECT_FALSE(stopped.load());
  Clock::advance(100ms);
  EXPECT_TRUE(testsupport::Eventually([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_EQ(w32::steady_clock::now() - begin, 5s);
  EXPECT_EQ(powershell_stub::Lines(root_.path()), std::vector<std::string>{kGet});
  EXPECT_EQ(log_.countSubstring("Resetting brightness"), 0u);
  EXPECT_TRUE(log_.contains("[warning] No answer from PowerShell within 5 s, restarting it"));
}

TEST_F(BrightnessTimeoutTest, ALateAnswerIsDroppedWithItsChild) {
  powershell_stub::Install(root_.path(), 50, {{kGet, {{"reply", "77"}, {"delayMs", 600000}}}});
  BrightnessControlByCamera control;
  ASSERT_TRUE(control.Initialize(Defaults()));
  ASSERT_TRUE(control.Start());
  Publish(5 * kSecond, 501);
  ASSERT_TRUE(WaitForAnswerWait(1));
  // The next PowerShell answers at once.
  std::ofstream(root_.path() / "ctl/powershell.exe.json")
      << nlohmann::json{{"echoStdin", true}, {"wmiBrightness", true}, {"linesToFile", "powershell-lines.txt"}}.dump();
  Publish(9 * kSecond, 501);
  Clock::advance(5s);  // no answer: the child is shut down (it ignores the end of its input)
  Clock::advance(1s);  // terminated; the new child is asked for the queued frame
  ASSERT_TRUE(testsupport::Eventually([&] { return powershell_stub::Lines(root_.path()).size() >= 3; }));
  control.Stop();
  EXPECT_EQ(powershell_stub::Lines(root_.path()), (std::vector<std::string>{kGet, kGet, Set(10), Set(50)}));
  EXPECT_EQ(powershell_stub::Starts(root_.path()).size(), 2u);
  EXPECT_TRUE(log_.containsInOrder({"[warning] No answer from PowerShell within 5 s, restarting it",
                                    "[info] Terminating process", "[info] Default brightness: 50",
                                    "[info] Resetting brightness to default: 50"}));
  EXPECT_EQ(log_.countSubstring("77"), 0u);
}

}  // namespace
