// The client's own exit code runs while the engine is whole, as on Windows: from a global's
// destructor (made at the program's start, before the engine's first start) or from an atexit
// handler registered before or after PFInitialize, the exports answer as before the exit, and the
// client may join its render thread that calls them, finalise, stop a capture or unload. The
// engine's own exit work comes after all of it. Each client is a child process that exits with
// its own code while its render thread runs the copy pass.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/client_child.h"
#include "client_lock.h"

using namespace clientlock;

namespace {

constexpr int kExitCode = testsupport::kClientExitCode;

using testsupport::ExitPlace;
enum class Action { JoinRenderThread, Finalize, StopCapture, PluginUnload };
enum class Shot { WGC, GDI, VDD, None };

std::string Name(ExitPlace w) { return testsupport::Name(w, "PFInitialize"); }
const char* Name(Action a) {
  switch (a) {
    case Action::JoinRenderThread: return "joins its render thread";
    case Action::Finalize: return "PFFinalize";
    case Action::StopCapture: return "RurWindowStopCapture";
    case Action::PluginUnload: return "UnityPluginUnload";
  }
  return "";
}
const char* Name(Shot s) { return s == Shot::None ? "no capture" : clientlock::Name(static_cast<Kind>(s)); }

// What the child's exit code does; never destroyed, as the client's own state lives to its end.
struct Plan {
  bool armed = false;
  Action action = Action::Finalize;
  std::int32_t window = -1;
};
Plan& g_plan = *new Plan;
std::atomic<bool>& g_rendering = *new std::atomic<bool>(false);
std::thread*& g_render = *new std::thread*(nullptr);
std::atomic<int>& g_frames = *new std::atomic<int>(0);

void Say(const char* what) {
  std::fprintf(stderr, "exit code: %s\n", what);
  std::fflush(stderr);
}

void RunPlan() {
  if (!g_plan.armed) return;
  g_plan.armed = false;
  if (RurGetExclusiveWindow("ClientLockTestWindow0") == g_plan.window) Say("the window query answered");
  switch (g_plan.action) {
    case Action::JoinRenderThread:
      g_rendering = false;
      g_render->join();
      Say("done");
      break;
    case Action::Finalize:
      PFFinalize();
      Say("done");
      break;
    case Action::StopCapture:
      RurWindowStopCapture(g_plan.window);
      RurProcessCaptureSessions();
      Say("done");
      break;
    case Action::PluginUnload:
      UnityPluginUnload();
      Say("done");
      break;
  }
}

// The client's global, made at the program's start: destroyed after everything made later.
struct ClientGlobal {
  ClientGlobal() = default;
  ClientGlobal(const ClientGlobal&) = delete;
  ClientGlobal& operator=(const ClientGlobal&) = delete;
  ~ClientGlobal() { RunPlan(); }
};
ClientGlobal g_global;

void OnFrame(std::int32_t) { ++g_frames; }

[[noreturn]] void Client(ExitPlace where, Action action, Shot shot) {
  spdlog::set_level(spdlog::level::warn);
  if (where == ExitPlace::AtexitBefore) std::atexit(&RunPlan);
  static Desk& desk = *new Desk;
  const std::int32_t id = desk.StartInChild(&OnFrame);
  g_rendering = true;
  g_render = new std::thread([] {
    while (g_rendering) {
      RurProcessCaptureSessions();
      usleep(1'000);
    }
  });
  if (shot != Shot::None) {
    desk.Use(static_cast<Kind>(shot));
    if (!desk.Capture(id)) std::_Exit(6);
    testsupport::AwaitOrQuit([] { return g_frames.load() > 0; }, 7);
  }
  g_plan.action = action;
  g_plan.window = id;
  g_plan.armed = true;
  if (where == ExitPlace::AtexitAfter) std::atexit(&RunPlan);
  testsupport::MarkExit();
  std::exit(kExitCode);
}

TEST(ClientExitCode, RunsWhileTheEngineIsWholeAndEndsWithTheClientsCode) {
  const int rounds = Rounds(2);
  for (ExitPlace where : testsupport::kExitPlaces) {
    for (Action action : {Action::JoinRenderThread, Action::Finalize, Action::StopCapture, Action::PluginUnload}) {
      std::string line = Name(where) + ", " + Name(action) + ":";
      for (Shot shot : {Shot::WGC, Shot::GDI, Shot::VDD, Shot::None}) {
        const std::string row = Name(where) + " / " + Name(action) + " / " + Name(shot);
        int clean = 0;
        double longest = 0;
        for (int r = 0; r < rounds; ++r) {
          testsupport::ScopedSimRoot root;
          const auto run = testsupport::RunClient([&] { Client(where, action, shot); }, 60);
          double took = 0;
          if (testsupport::ExpectExitedWith(run, kExitCode, {"exit code: the window query answered", "exit code: done"},
                                            row + ", round " + std::to_string(r), took))
            ++clean;
          longest = std::max(longest, took);
        }
        line += " " + std::string(Name(shot)) + " " + std::to_string(clean) + "/" + std::to_string(rounds) + " (" +
                std::to_string(longest).substr(0, 5) + " s)";
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace
