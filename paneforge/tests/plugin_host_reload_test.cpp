// A host that loaded the built plug-in with dlopen (and links nothing of ours) unloads and loads it
// again, lets a thread go inside its callback, and races the life-cycle exports: each load is a
// fresh module whose exports answer from every thread, a thread let go ends by itself and leaves
// the engine whole, and a race ends with the host's own exit, the engine's exit work never
// running in the live process. An image the loader keeps mapped loads again as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_host_desk.h"
#include "testsupport/client_child.h"

namespace {

constexpr int kExitCode = testsupport::kClientExitCode;

// One row of `rounds` children on a desk each, which must end with the host's code and write every
// mark in its standard error; `log` checks the engine's log. The figure is printed.
// `shown`: the host's line holding it is printed with the figure.
template <class LogCheck>
void Row(const std::string& row, std::vector<std::string> args, const std::vector<std::string>& marks,
         LogCheck&& log, int guardSeconds = 60, const char* shown = nullptr) {
  const int rounds = hostdesk::Rounds();
  int clean = 0;
  double longest = 0;
  args.insert(args.end(), {"--place", "none", "--exit", std::to_string(kExitCode)});
  for (int r = 0; r < rounds; ++r) {
    hostdesk::Desk desk;
    ASSERT_TRUE(desk.Open()) << "the driver host did not start";
    const auto run = desk.Host(args, guardSeconds);
    const std::string name = row + ", round " + std::to_string(r);
    const bool marked = hostdesk::HasMarks(run.text, marks, name);
    if (const auto at = shown ? run.text.find(shown) : std::string::npos; at != std::string::npos)
      std::printf("%s: %s\n", name.c_str(), run.text.substr(at, run.text.find('\n', at) - at).c_str());
    const bool logged = log(desk.Log(), name);
    double took = 0;
    if (testsupport::ExpectExitedWith(run, kExitCode, {}, name, took) && marked && logged)
      ++clean;
    else
      std::printf("%s: the engine's log says\n%s", name.c_str(), hostdesk::ErrorLines(desk.Log()).c_str());
    longest = std::max(longest, took);
  }
  hostdesk::PrintFigure(row, clean, rounds, longest);
}

bool AnyLog(const std::string&, const std::string&) { return true; }

TEST(PluginHostReload, EachOfThreeLoadsAnswersFromASecondThreadAndUnloads) {
  std::vector<std::string> marks;
  for (int load = 1; load <= 3; ++load) {
    const std::string n = "host: load " + std::to_string(load);
    marks.push_back(n + ": the second thread's exports returned");
    marks.push_back(n + ": the virtual monitor's frames copied");
    marks.push_back(n + " done, the library unmapped");
  }
  // Ended by the host first (PFFinalize, the device's shutdown, UnityPluginUnload), or by the unload.
  for (const char* scenario : {"pf-reload", "pf-reload-bare"})
    Row(std::string("three loads, exports from a second thread, ") +
            (std::string(scenario) == "pf-reload" ? "ended by the host" : "ended by the unload"),
        {"--scenario", scenario, "--rounds", "3"}, marks, AnyLog, 90);
}

// The host pins the image (RTLD_NODELETE), so its dlclose unloads nothing and the loader runs none
// of the module's ends: each load still starts an engine that works, a bare host's included (the
// next UnityPluginLoad ends the engine the last load left).
TEST(PluginHostReload, EachOfThreeLoadsOfAPinnedImageWorks) {
  std::vector<std::string> marks;
  for (int load = 1; load <= 3; ++load) {
    const std::string n = "host: load " + std::to_string(load);
    marks.push_back(n + ": the second thread's exports returned");
    marks.push_back(n + ": the virtual monitor's frames copied");
    marks.push_back(n + " done, the library still mapped");
  }
  for (const char* scenario : {"pf-reload", "pf-reload-bare"})
    Row(std::string("three loads of a pinned image, ") +
            (std::string(scenario) == "pf-reload" ? "ended by the host" : "left by the host"),
        {"--scenario", scenario, "--rounds", "3", "--nodelete"}, marks, AnyLog, 90);
}

TEST(PluginHostReload, AThreadLetGoInsideACallbackEndsAndTheEngineStaysWhole) {
  Row("a frame callback let go by PFFinalize", {"--scenario", "pf-let-go"},
      {"host: PFFinalize returned after", "host: the callback returned and its thread ended",
       "host: the exports answer on the main thread without an engine", "host: the exports answer on another thread",
       "host: a second PFInitialize works"},
      [](const std::string& log, const std::string& name) {
        const bool letGo = log.find("did not return within 2000 ms; not waiting for it") != std::string::npos;
        EXPECT_TRUE(letGo) << name << ": PFFinalize logged no thread let go\n" << log.substr(0, 8000);
        return letGo;
      });
}

TEST(PluginHostReload, EightThreadsRacingTheLifeCycleEndWithTheHostsExit) {
  Row("8 threads racing the life cycle", {"--scenario", "pf-race"},
      {"host: race over", "host: PFInitialize after the race works"},
      [](const std::string& log, const std::string& name) {
        const bool early = log.find("client thread(s) still in the engine's code") != std::string::npos;
        EXPECT_FALSE(early) << name << ": the engine's exit work ran while the host's threads were in the engine\n"
                            << log.substr(0, 8000);
        return !early;
      },
      120, "host: race over");
}


}  // namespace
