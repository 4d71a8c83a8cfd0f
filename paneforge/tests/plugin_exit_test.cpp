// A client that exits without PFFinalize: the engine does no teardown at process exit (on Windows
// that would run under the loader lock after the engine's threads were killed); the cleanup tool
// puts the desktop back, as after a crash.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"

namespace pf = paneforge;

namespace {

std::atomic<bool> g_tornDown{false};

// The virtual display whose teardown steps are what an exit must not run.
class MarkingVd final : public pf::VirtualDisplayComponent {
 public:
  bool ActivateVD(std::int32_t) override { return true; }
  bool Virelithify() override { return true; }
  void Unvirelithify(bool) override { g_tornDown = true; }
  void TurnItOff() override { g_tornDown = true; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  bool Configured() const override { return true; }
  w32::RECT MonitorRect() const override { return {0, 0, 2880, 1800}; }
};

// Registered before the engine exists, so it runs after anything the engine leaves to exit.
void ReportAtExit() {
  std::fputs(g_tornDown.load() ? "teardown ran at exit\n" : "no teardown at exit\n", stderr);
  std::fflush(stderr);
}

[[noreturn]] void InitializeAndExit() {
  std::atexit(&ReportAtExit);
  const w32::DWORD app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  w32::ctl::SeededWindows::seed(app, {.className = u"AppWindowClass", .title = u"Editor"});
  exporttest::EngineParts parts;
  auto f = exporttest::Factory(parts);
  f.virtualDisplay = [](const std::string&, const pf::VirtualDisplayParams&) {
    return std::unique_ptr<pf::VirtualDisplayComponent>(std::make_unique<MarkingVd>());
  };
  pf::SetComponentFactory(f);
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.deferSecondPhase = false;
  p.initInput = false;
  p.initDesktopMonitors = false;
  if (!PFInitialize("", &p)) std::_Exit(3);
  std::exit(0);
}

}  // namespace

TEST(ProcessExit, AnExitWithoutPFFinalizeTearsNothingDown) {
  testsupport::ScopedSimRoot root;
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  // The client is a child of this test; its standard error goes to a file read afterwards.
  char path[] = "/tmp/pf_exit_testXXXXXX";
  const int out = mkstemp(path);
  ASSERT_GE(out, 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out, 2);
    InitializeAndExit();
  }
  close(out);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {  // 60 s of real time at most
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(10'000);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  const std::string tail = text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  ASSERT_TRUE(ended) << "the client never finished its exit\n" << tail;
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << tail;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The sanitizers' reports and the last log lines, when it went wrong.
  const auto report = text.find("==ERROR");
  const auto ub = text.find("runtime error");
  const std::size_t from = std::min(report, ub) != std::string::npos ? std::min(report, ub)
                           : text.size() > 4000                       ? text.size() - 4000
                                                                      : 0;
  EXPECT_NE(text.find("no teardown at exit"), std::string::npos) << text.substr(from, 12000);
  w32::ctl::display::Reset();
}
