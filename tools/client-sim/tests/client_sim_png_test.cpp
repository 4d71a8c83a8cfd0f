// client-sim as the README runs it: the PNG files it writes hold each captured window's painted
// content and the frame the driver host presented on the virtual monitor, channels in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "scenario.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Runs client-sim with the arguments; its exit code (output in `log`).
int RunClientSim(const std::vector<std::string>& args, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("W32SIM_ROOT");  // a fresh modelled machine of its own
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(CLIENT_SIM_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CLIENT_SIM_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Bgra = std::array<int, 4>;
Bgra At(const cv::Mat& m, int x, int y) {
  const auto& v = m.at<cv::Vec4b>(y, x);
  return {v[0], v[1], v[2], v[3]};
}

// What a window entry paints at (x, y).
Bgra Expected(const clientsim::WindowContent& c, int x, int y) {
  bool second = false;
  if (c.pattern == "checker") second = ((x / c.cell) + (y / c.cell)) % 2 != 0;
  if (c.pattern == "stripes") second = (y / c.cell) % 2 != 0;
  const auto& col = second ? c.color2 : c.color1;
  return {col[0], col[1], col[2], 255};
}

class ClientSimPng : public ::testing::Test {
 protected:
  json Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--out", out_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path log = out_ / "client-sim.log";
    EXPECT_EQ(RunClientSim(args, log), 0) << Slurp(log);
    const std::string printed = Slurp(log);
    EXPECT_NE(printed.find("[client-sim] output folder: " + out_.path().string()), std::string::npos) << printed;
    return json::parse(Slurp(out_ / "index.json"));
  }
  cv::Mat Png(const json& entry) {
    cv::Mat m = cv::imread((out_ / entry.at("file").get<std::string>()).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.type(), CV_8UC4);
    EXPECT_EQ(m.cols, entry.at("width").get<int>());
    EXPECT_EQ(m.rows, entry.at("height").get<int>());
    return m;
  }
  testsupport::TempDir out_{"client-sim-png"};
};

TEST_F(ClientSimPng, TheDefaultScenarioShowsEveryWindowsPatternAndThePresentedFrame) {
  const auto scenario = clientsim::ParseScenario(clientsim::DefaultScenarioText());
  const json index = Run();
  // One file per captured window of the scenario, named by its id, each with its pattern.
  int captured = 0;
  for (const auto& w : scenario.windows) {
    if (!w.capture) continue;
    ++captured;
    const json* entry = nullptr;
    for (const auto& e : index.at("windows"))
      if (e.at("title") == w.title) entry = &e;
    ASSERT_NE(entry, nullptr) << w.title;
    EXPECT_EQ(entry->at("file"), "window-" + std::to_string(entry->at("id").get<int>()) + ".png");
    cv::Mat m = Png(*entry);
    ASSERT_FALSE(m.empty());
    int wrong = 0;
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) wrong += At(m, x, y) != Expected(w.content, x, y);
    EXPECT_EQ(wrong, 0) << w.title;
  }
  EXPECT_EQ(static_cast<int>(index.at("windows").size()), captured);

  // The virtual monitor: the driver host's frame, byte for byte where it was painted.
  const json& vm = index.at("virtualMonitor");
  EXPECT_TRUE(vm.at("presented").get<bool>());
  cv::Mat m = Png(vm);
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(scenario.frames.size(), 1u);
  const auto& frame = scenario.frames[0];
  const Bgra fill{frame.fill[0], frame.fill[1], frame.fill[2], frame.fill[3]};
  EXPECT_EQ(At(m, 0, 0), fill);
  EXPECT_EQ(At(m, m.cols - 1, m.rows - 1), fill);
  for (const auto& r : frame.rects) {
    const Bgra c{r.color[0], r.color[1], r.color[2], r.color[3]};
    EXPECT_EQ(At(m, r.left, r.top), c);
    EXPECT_EQ(At(m, r.right - 1, r.bottom - 1), c);
    EXPECT_EQ(At(m, r.right, r.bottom), fill);
  }
  // Channels in place: the first rectangle is pure red in B, G, R, A order.
  EXPECT_EQ(At(m, frame.rects[0].left, frame.rects[0].top), (Bgra{0, 0, 255, 255}));
}

TEST_F(ClientSimPng, WithoutAPresentedFrameTheMonitorShowsTheEnginesRamps) {
  json doc = json::parse(clientsim::DefaultScenarioText());
  doc["virtualMonitorFrames"] = json::array();
  const fs::path file = out_.write("no-frames.json", doc.dump());
  const json index = Run({"--scenario", file.string()});
  const json& vm = index.at("virtualMonitor");
  EXPECT_FALSE(vm.at("presented").get<bool>());
  cv::Mat m = Png(vm);
  ASSERT_FALSE(m.empty());
  // A horizontal blue ramp over a vertical red ramp (index 0).
  EXPECT_EQ(At(m, 0, 0), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(At(m, m.cols - 1, 0), (Bgra{255, 0, 0, 255}));
  EXPECT_EQ(At(m, 0, m.rows - 1), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(At(m, m.cols - 1, m.rows - 1), (Bgra{255, 0, 255, 255}));
  const Bgra mid = At(m, m.cols / 2, m.rows / 2);
  EXPECT_NEAR(mid[0], 127, 1);
  EXPECT_EQ(mid[1], 0);
  EXPECT_NEAR(mid[2], 127, 1);
}

}  // namespace
