// The window layout manager: the one session-start restore, its optional verification, and the
// periodic dump of "VirelithLayout.json" with suppression and stop.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_state/windows_state_restorer.h"
#include "manual_clock_run.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/files.h"
#include "window_ops_fixture.h"
#include "desktop_state/window_layout_manager.h"

namespace paneforge::testing {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;
using namespace std::chrono_literals;
using WSR = WindowsStateRestorer;

class LayoutManager : public WindowOps {
 protected:
  void SetUp() override {
    WindowOps::SetUp();
    ctl::display::SeedVirtualMonitor({.active = true});
    fs::create_directories(Document().parent_path());
    log = std::make_unique<testsupport::LogCapture>(std::string(), "%v", spdlog::level::trace);
  }
  void TearDown() override {
    detached::CancelAndJoinAll(std::chrono::milliseconds(10000));
    log.reset();
    ctl::Clock::real();
    WindowOps::TearDown();
  }
  static fs::path Document() { return fs::path(w32::NativePath(WSR::GetVirelithLayoutFilePath())); }
  static void Fire(WindowManager& m, WindowEvent e, std::int32_t pass) { m.Event(e).Fire(EventArgument{nullptr, pass}); }
  // Waits (real time, generous guard) until the dump thread blocks on the manual clock again.
  static bool DumpThreadWaiting() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& w : ctl::Clock::waiters())
        if (w.thread.find("Layout Dump") != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::unique_ptr<testsupport::LogCapture> log;
};

TEST_F(LayoutManager, TheRestoreRunsOnceFromTheSecondPassAndAnnouncesTheLayout) {
  auto a = AppWindow({0, 0, 400, 300}, u"A");
  WindowLayoutManager layout(&Manager());
  layout.Initialize(false);
  std::vector<bool> done;
  Manager().Event(WindowEvent::WindowLayoutDone).Subscribe(this, [&](void*, const EventArgument& arg) { done.push_back(arg.flag); });
  Fire(Manager(), WindowEvent::WindowsUpdated, 0);
  Fire(Manager(), WindowEvent::WindowsUpdated, 1);
  EXPECT_FALSE(layout.Restored());
  EXPECT_FALSE(log->containsSubstring("RestoreVirelithLayout"));
  Fire(Manager(), WindowEvent::WindowsUpdated, 2);
  Fire(Manager(), WindowEvent::WindowsUpdated, 3);
  EXPECT_TRUE(layout.Restored());
  EXPECT_EQ(done, std::vector<bool>{true});
  EXPECT_EQ(log->count("WindowLayoutManager::OnEnumerationIterationDone restoring Virelith layout"), 1u);
  EXPECT_EQ(log->count("RestoreVirelithLayout"), 1u);
  EXPECT_FALSE(log->containsSubstring("VerifyVirelithLayout"));
  EXPECT_FALSE(log->containsSubstring("NearestMatchResult::DebugToLog"));
  // Only the manipulation pass subscription is left.
  EXPECT_TRUE(log->contains("WindowLayoutManager::OnEnumerationIterationDone iteration 2"));
  EXPECT_FALSE(log->contains("WindowLayoutManager::OnEnumerationIterationDone iteration 3"));
  Manager().Event(WindowEvent::WindowLayoutDone).Unsubscribe(this);
}

TEST_F(LayoutManager, WithVerificationTheLayoutIsVerifiedOneSecondLater) {
  AppWindow({0, 0, 400, 300}, u"A");
  WindowLayoutManager layout(&Manager());
  layout.Initialize(true);
  std::chrono::nanoseconds elapsed{};
  testsupport::RunOnManualClock([&] {
    const auto start = w32::steady_clock::now();
    Fire(Manager(), WindowEvent::WindowsUpdated, 2);
    elapsed = w32::steady_clock::now() - start;
  });
  EXPECT_TRUE(log->containsInOrder({"WindowLayoutManager::OnEnumerationIterationDone sending WindowLayoutDone",
                                    "VerifyVirelithLayout"}))
      << log->dump();
  EXPECT_GE(elapsed, 1s);
  EXPECT_TRUE(log->contains("NearestMatchResult::DebugToLog - Matched windows:") ||
              log->contains("Failed to load Virelith layout from JSON file"));
}

TEST_F(LayoutManager, TheWindowManagersPassesDriveTheRestore) {
  auto a = AppWindow({0, 0, 400, 300}, u"A");  // pass 1
  Manager().LayoutManager()->Initialize(false);
  Manager().RunPass();  // 2: the restore
  Manager().RunPass();
  EXPECT_TRUE(Manager().LayoutManager()->Restored());
  EXPECT_EQ(log->count("RestoreVirelithLayout"), 1u);
  EXPECT_TRUE(log->contains("Spreading windows on canvas"));
}

TEST_F(LayoutManager, TheDumpRewritesTheDocumentEveryFiveSecondsUntilStopped) {
  AppWindow({2000, 100, 2400, 400}, u"A");
  ctl::Clock::manual();
  WindowLayoutManager layout(&Manager());
  layout.Initialize(false);
  Fire(Manager(), WindowEvent::ManipulationPassDone, 1);
  ASSERT_TRUE(layout.DumpThreadRunning());
  EXPECT_TRUE(log->contains("WindowLayoutManager::StartPeriodicLayoutDump"));
  Fire(Manager(), WindowEvent::ManipulationPassDone, 2);  // unsubscribed: nothing more
  EXPECT_FALSE(log->contains("WindowLayoutManager::OnManipulationIterationDone iteration 2"));
  ASSERT_TRUE(DumpThreadWaiting());

  ctl::Clock::advance(4900ms);
  EXPECT_FALSE(fs::exists(Document()));
  ctl::Clock::advance(100ms);
  ASSERT_TRUE(DumpThreadWaiting());
  ASSERT_TRUE(fs::exists(Document()));
  DesktopLayout stored;
  ASSERT_TRUE(WSR::LoadVirelithLayoutFromJsonFile(stored));
  EXPECT_EQ(stored.windowInfos.size(), 1u);

  // Suppressed: nothing is written.
  layout.SetSuppressDump(true);
  fs::remove(Document());
  ctl::Clock::advance(5s);
  ASSERT_TRUE(DumpThreadWaiting());
  EXPECT_FALSE(fs::exists(Document()));
  layout.SetSuppressDump(false);
  ctl::Clock::advance(5s);
  ASSERT_TRUE(DumpThreadWaiting());
  EXPECT_TRUE(fs::exists(Document()));

  // A stop during the wait writes once more and ends within one slice.
  fs::remove(Document());
  ctl::Clock::advance(2s);
  ASSERT_TRUE(DumpThreadWaiting());
  const auto before = w32::steady_clock::now();
  std::thread stopper([&] { layout.StopLayoutDumpThread(); });
  // The line is written once the stop is requested: one slice later the loop has seen it.
  while (!log->contains("WindowLayoutManager::StopLayoutDumpThread")) std::this_thread::yield();
  ctl::Clock::advance(100ms);
  stopper.join();
  EXPECT_LE(w32::steady_clock::now() - before, 100ms);
  EXPECT_TRUE(fs::exists(Document()));
  EXPECT_FALSE(layout.DumpThreadRunning());
  EXPECT_TRUE(log->contains("WindowLayoutManager::StopLayoutDumpThread done"));
}

TEST_F(LayoutManager, FinalizeStopsTheDump) {
  ctl::Clock::manual();
  Manager().LayoutManager()->Initialize(false);
  Fire(Manager(), WindowEvent::ManipulationPassDone, 1);
  ASSERT_TRUE(Manager().LayoutManager()->DumpThreadRunning());
  ASSERT_TRUE(DumpThreadWaiting());
  std::thread finalizer([&] { Manager().Finalize(); });
  // The line is written once the stop is requested: one slice later the loop has seen it.
  while (!log->contains("WindowLayoutManager::StopLayoutDumpThread")) std::this_thread::yield();
  ctl::Clock::advance(100ms);
  finalizer.join();
  EXPECT_EQ(Manager().LayoutManager(), nullptr);
  EXPECT_TRUE(log->containsInOrder({"WindowManager Finalize()", "WindowLayoutManager::StopLayoutDumpThread done"}));
}

}  // namespace
}  // namespace paneforge::testing
