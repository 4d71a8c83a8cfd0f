// A client exits without PFFinalize while a callback of the engine runs in its code:
// the exit waits for no client callback, and no engine thread coming back from the client's code
// after the exit began runs into what static destruction frees. Each client is a child process,
// its exit measured from the moment it calls exit to the moment the test sees it end.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/client_child.h"
#include "client_lock.h"

namespace pf = paneforge;
using namespace clientlock;

namespace {

// The client holds its lock and calls exit while the frame-captured callback of one capture kind
// waits for that lock on the capture's thread.
[[noreturn]] void ExitHoldingTheLock(Kind kind) {
  spdlog::set_level(spdlog::level::warn);
  static Desk& desk = *new Desk;  // with the client to the end, as the engine is
  const std::int32_t id = desk.StartInChild(&OnFrame);
  desk.Use(kind);
  g_client.Hold();
  if (!desk.Capture(id)) std::_Exit(6);
  testsupport::AwaitOrQuit([] { return g_client.entered.load() > 0; }, 7);
  testsupport::MarkExit();
  std::exit(0);
}

// The product's virtual display is up, every capture kind runs, the client's render thread runs
// the copy pass, and every callback sleeps a while in the client's code; the client exits from its
// main thread, a side thread or a frame-captured callback on a capture's thread.
// The client's own state is never destroyed: its render thread goes on through the exit.
enum class ExitFrom { Main, SideThread, FrameCallback };
const char* Name(ExitFrom from) {
  return from == ExitFrom::Main ? "main" : from == ExitFrom::SideThread ? "a side thread" : "a frame callback";
}
std::mutex& g_seenMutex = *new std::mutex;
std::map<std::int32_t, int>& g_seen = *new std::map<std::int32_t, int>;  // frame callbacks by window id
std::atomic<bool>& g_exitInCallback = *new std::atomic<bool>(false);
[[noreturn]] void Exit() {
  testsupport::MarkExit();
  std::exit(testsupport::kClientExitCode);
}
void Sleepy(std::int32_t id) {
  {
    std::lock_guard lk(g_seenMutex);
    ++g_seen[id];
  }
  usleep(30'000);
}
void SleepyOrExit(std::int32_t id) {
  if (g_exitInCallback.exchange(false)) Exit();
  Sleepy(id);
}

[[noreturn]] void ExitWhileCallbacksSleep(ExitFrom from) {
  spdlog::set_level(spdlog::level::warn);
  static Desk& desk = *new Desk;
  if (!desk.Open(3)) std::_Exit(3);
  desk.UseProductVirtualDisplay();
  PaneforgeParams p = Desk::Params();
  if (!PFInitialize("", &p)) std::_Exit(4);
  RurSetWindowFrameCapturedCallback(&SleepyOrExit);
  RurSetWindowFrameCopiedCallback(&Sleepy);
  std::int32_t ids[3];
  const Kind kinds[3] = {Kind::WGC, Kind::GDI, Kind::VDD};
  for (int i = 0; i < 3; ++i) {
    ids[i] = desk.WindowId(i);
    if (ids[i] < 0) std::_Exit(5);
    desk.Use(kinds[i]);
    if (!desk.Capture(ids[i], i)) std::_Exit(6);
  }
  std::thread([] {
    for (;;) RurProcessCaptureSessions();
  }).detach();
  testsupport::AwaitOrQuit(
      [&] {
        std::lock_guard lk(g_seenMutex);
        return g_seen[ids[0]] > 0 && g_seen[ids[1]] > 0 && g_seen[ids[2]] > 0;
      },
      7);
  switch (from) {
    case ExitFrom::Main: Exit();
    case ExitFrom::SideThread: std::thread(Exit).detach(); break;
    case ExitFrom::FrameCallback: g_exitInCallback = true; break;
  }
  for (;;) pause();
}

// The child ended by itself, with status 0 and no sanitizer report; its exit's duration.
double ExpectCleanExit(const testsupport::ClientRun& run, const std::string& what) {
  EXPECT_TRUE(run.ended && WIFEXITED(run.status))
      << what << ": " << (run.ended ? "" : "the client never finished its exit\n") << "signal "
      << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0) << "\n"
      << testsupport::Findings(run.text);
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << what << "\n" << testsupport::Findings(run.text);
  EXPECT_EQ(run.text.find("==ERROR"), std::string::npos) << what << "\n" << testsupport::Findings(run.text);
  EXPECT_EQ(run.text.find("runtime error"), std::string::npos) << what << "\n" << testsupport::Findings(run.text);
  EXPECT_EQ(run.text.find("WARNING: ThreadSanitizer"), std::string::npos) << what << "\n"
                                                                          << testsupport::Findings(run.text);
  return testsupport::ExitSeconds(run);
}

TEST(ExitWithTheClientsLock, AnExitHoldingTheLockACallbackWaitsForEndsWithZero) {
  const int rounds = Rounds(20);
  for (Kind kind : {Kind::WGC, Kind::GDI, Kind::VDD}) {
    SCOPED_TRACE(Name(kind));
    Calls exits;
    for (int r = 0; r < rounds && !::testing::Test::HasFailure(); ++r) {
      testsupport::ScopedSimRoot root;
      const auto run = testsupport::RunClient([kind] { ExitHoldingTheLock(kind); }, 60);
      const double took = ExpectCleanExit(run, std::string(Name(kind)) + ", round " + std::to_string(r));
      if (took >= 0) exits.seconds.push_back(took);
    }
    exits.Print(std::string("exit(0) holding the lock, frame captured on the ") + Name(kind) + " capture's thread");
    EXPECT_EQ(exits.seconds.size(), static_cast<std::size_t>(rounds));
    EXPECT_LT(exits.Longest(), 15.0);
  }
}

TEST(ExitWithTheClientsLock, AnExitWhileEveryCaptureKindRunsAndCallbacksSleepEndsWithTheClientsCode) {
  // About a hundred children in all, as one row had alone; PF_LOCK_ROUNDS raises them.
  const int runs = Rounds(34);
  for (ExitFrom from : {ExitFrom::Main, ExitFrom::SideThread, ExitFrom::FrameCallback}) {
    const std::string row = std::string("exit from ") + Name(from);
    Calls exits;
    int clean = 0;
    for (int r = 0; r < runs; ++r) {
      testsupport::ScopedSimRoot root;
      const auto run = testsupport::RunClient([from] { ExitWhileCallbacksSleep(from); }, 60);
      double took = 0;
      if (testsupport::ExpectExitedWith(run, testsupport::kClientExitCode, {}, row + ", run " + std::to_string(r), took))
        ++clean;
      if (took >= 0) exits.seconds.push_back(took);
    }
    std::printf("%s while WGC, GDI and virtual-monitor captures run and callbacks sleep: %d of %d runs clean\n",
                row.c_str(), clean, runs);
    exits.Print(row + " while callbacks sleep");
  }
}

}  // namespace
