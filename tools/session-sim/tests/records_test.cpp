// How the launcher tells the processes a run started from those of earlier runs: by their start
// time, never by the pids seen before the run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machine.h"
#include "testsupport/sim_root.h"
#include "w32/clock.h"
#include "w32/ctl/window.h"
#include "w32/sim/proc.h"

extern char** environ;

namespace sessionsim {
namespace {

bool Contains(const std::vector<w32::DWORD>& pids, w32::DWORD pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// An earlier run's tool whose pid another program of the machine (not of the root) took since:
// its record is hidden while that program runs and shows again once it is gone, so a pid list
// taken before a run would see it appear during the run.
TEST(SessionRecords, AnEarlierToolWhosePidWasTakenMeanwhileIsNotThisRunsTool) {
  testsupport::ScopedSimRoot root;
  const std::int64_t earlier = w32::system_clock::now().time_since_epoch().count();
  pid_t other = 0;
  char sleep[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  const auto pid = static_cast<w32::DWORD>(other);
  w32::sim::UpdateProcessRecord(pid, [&](nlohmann::json& j) {
    j = {{"pid", pid},
         {"image", "C:\\Program Files\\Quorvane\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe"},
         {"commandLine", "\"ZelmorWarden.exe\" \"-pid\" \"1\""},
         {"startTicks", 1},  // not the running program's
         {"startTime", earlier},
         {"exitCode", 0}};
  });
  const auto before = ProcessesNamed("ZelmorWarden.exe");
  EXPECT_FALSE(Contains(before, pid));
  const std::int64_t runStarted = w32::system_clock::now().time_since_epoch().count();

  ::kill(other, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(Contains(ProcessesNamed("ZelmorWarden.exe"), pid));  // what the pid list took for new
  EXPECT_FALSE(Contains(ProcessesNamedStartedSince("ZelmorWarden.exe", runStarted), pid));

  // This run's own tool is found.
  const w32::DWORD tool =
      w32::ctl::PseudoProcesses::start(u"C:\\Program Files\\Quorvane\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe");
  EXPECT_EQ(ProcessesNamedStartedSince("ZelmorWarden.exe", runStarted), std::vector<w32::DWORD>{tool});
  w32::ctl::PseudoProcesses::end(tool);
}

}  // namespace
}  // namespace sessionsim
