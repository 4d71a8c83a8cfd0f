// A host that links neither library loads the built plug-in at run time (after its own globals and
// exit handlers exist), captures another program's window and the virtual monitor into its own
// textures and runs its render thread; then it calls exit. Its exit code, wherever it sits, finds
// the engine whole: it finalises, unloads and closes the library, stops the captures or joins its
// render thread, and the process ends with the host's code, by itself, without a sanitizer's
// report. The same holds with the perception library loaded beside the plug-in, in either order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_host_desk.h"
#include "testsupport/client_child.h"

namespace {

using testsupport::ExitPlace;

const char* PlaceArg(ExitPlace p) {
  return p == ExitPlace::Global ? "global" : p == ExitPlace::AtexitBefore ? "atexit-before" : "atexit-after";
}

struct Work {
  const char* scenario;
  const char* name;
  std::vector<std::string> marks;
};

const Work kUnload{"pf-exit-unload", "PFFinalize + UnityPluginUnload + dlclose",
                   {"host: the window query answered", "host: PFFinalize returned", "host: UnityPluginUnload returned",
                    "host: render thread joined", "host: dlclose accepted", "host: exit code done"}};
const Work kStop{"pf-exit-stop", "RurWindowStopCapture + a pass",
                 {"host: the window query answered", "host: captures stopped", "host: exit code done"}};
const Work kJoin{"pf-exit-join", "joins its render thread",
                 {"host: the window query answered", "host: render thread joined", "host: exit code done"}};

// One row: `rounds` children, each on a desk of its own; the figure printed.
void Row(const std::string& row, const Work& work, ExitPlace place, const std::vector<std::string>& extra) {
  const int rounds = hostdesk::Rounds();
  int clean = 0;
  double longest = 0;
  for (int r = 0; r < rounds; ++r) {
    hostdesk::Desk desk;
    ASSERT_TRUE(desk.Open()) << "the driver host did not start";
    std::vector<std::string> args{"--scenario", work.scenario, "--place", PlaceArg(place), "--exit",
                                  std::to_string(testsupport::kClientExitCode)};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = desk.Host(args);
    const std::string name = row + ", round " + std::to_string(r);
    // The engine saw the desktop: the painter's frames and the driver's in the host's textures.
    std::vector<std::string> marks{"the painter's pixels", hostdesk::kFillSeen};
    marks.insert(marks.end(), work.marks.begin(), work.marks.end());
    const bool marked = hostdesk::HasMarks(run.text, marks, name);
    double took = 0;
    const bool ok = testsupport::ExpectExitedWith(run, testsupport::kClientExitCode, {}, name, took) && marked;
    if (ok)
      ++clean;
    else
      std::printf("%s: the engine's log says\n%s", name.c_str(), hostdesk::ErrorLines(desk.Log()).c_str());
    longest = std::max(longest, took);
  }
  hostdesk::PrintFigure(row, clean, rounds, longest);
}

TEST(PluginHostExit, TheHostsExitCodeFindsTheEngineWhole) {
  for (ExitPlace place : testsupport::kExitPlaces)
    for (const Work* work : {&kUnload, &kStop, &kJoin})
      Row(testsupport::Name(place, "the load") + " / " + work->name, *work, place, {});
}

TEST(PluginHostExit, BothLibrariesLoadedInEitherOrder) {
  for (bool perceptionFirst : {false, true})
    for (ExitPlace place : testsupport::kExitPlaces) {
      std::vector<std::string> extra{"--perception", PC_PLUGIN_PATH};
      if (perceptionFirst) extra.push_back("--perception-first");
      Row(std::string(perceptionFirst ? "perception first, " : "paneforge first, ") + testsupport::Name(place, "the loads") +
              " / " + kUnload.name,
          kUnload, place, extra);
    }
}

}  // namespace
