// Crash files and stack traces. One process per run: the crash base path is fixed once, at the
// plug-in's load, so the whole suite shares the load at 09:05:07 on 3 March 2025.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "crash/crash_handler.h"
#include "paneforge/paneforge.h"
#include "plugin/crash_filter.h"
#include "plugin/instance.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/crash.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/files.h"
#include "w32/knownfolders.h"
#include "w32/module.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace pf = paneforge;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using w32::ctl::Crash;

namespace {

w32::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return w32::system_clock::time_point(
      duration_cast<w32::system_clock::duration>(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() +
                                                  hours(h) + minutes(mi) + seconds(s)));
}

fs::path Native(const std::u16string& p) { return fs::path(w32::NativePath(p)); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The suspend count of a thread of this process, read without changing it.
w32::DWORD SuspendCountOf(w32::DWORD tid) {
  w32::HANDLE h = w32::OpenThread(w32::THREAD_SUSPEND_RESUME, w32::FALSE, tid);
  const w32::DWORD previous = w32::SuspendThread(h);
  w32::ResumeThread(h);
  w32::CloseHandle(h);
  return previous;
}

// A thread that records itself as the client's main thread and idles until released.
class MainThread {
 public:
  MainThread() {
    thread_ = std::thread([this] {
      PFSetMainThread();
      tid_ = w32::GetCurrentThreadId();
      while (!stop_) std::this_thread::yield();
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~MainThread() {
    stop_ = true;
    thread_.join();
  }
  w32::DWORD tid() const { return tid_; }

 private:
  std::atomic<w32::DWORD> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CrashHandler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::ScopedSimRoot();
    // A user name outside ASCII: the crash files still land in the data folder.
    w32::ctl::Files::mapKnownFolder(w32::FOLDERID_LocalAppDataLow, u"C:\\Users\\J\u00fcrgen\\AppData\\LocalLow");
    fs::create_directories(Native(pf::GetDataFolder()));
    w32::ctl::Clock::manual();
    w32::ctl::Clock::setSystemTime(Utc(2025, 3, 3, 9, 5, 7));
    pf::CrashModuleEntry(reinterpret_cast<w32::HINSTANCE>(0x180000000ull), w32::DLL_PROCESS_ATTACH, nullptr);
    w32::ctl::Clock::setSystemTime(Utc(2025, 3, 3, 11, 0, 0) + 123ms);
    w32::SetUnhandledExceptionFilter(&pf::PluginExceptionFilter);
  }
  static void TearDownTestSuite() {
    delete root_;
    w32::ctl::Clock::real();
  }
  void SetUp() override { spdlog::set_level(spdlog::level::debug); }
  void TearDown() override {
    w32::ctl::Inject::clear();
    fs::remove(Native(pf::CrashBasePath() + u".log"));
    fs::remove(Native(pf::CrashBasePath() + u".dmp"));
  }

  static fs::path CrashFile(const char16_t* ext) {
    return Native(pf::JoinPath(pf::GetDataFolder(), std::u16string(u"crash.2025-03-03_09-05-07") + ext));
  }

  static testsupport::ScopedSimRoot* root_;
};
testsupport::ScopedSimRoot* CrashHandler::root_ = nullptr;

TEST_F(CrashHandler, AFaultLeavesBothFilesNamedAfterTheLoadWithTheStackAndFinalizes) {
  // The engine's later call with a session name leaves the place and name as the load fixed them.
  pf::InitializeCrashHandler(std::string("evening-session"));
  Crash::scriptStack(w32::GetCurrentThreadId(),
                     {{0xdeadbeef},
                      {0x7ff600001234, "Paneforge.dll", 0x7ff600000000},
                      {0x7ff600002000, "Paneforge.dll", 0x7ff600000000, "paneforge::Boom", 0x10, "boom.cpp", 42}});
  testsupport::LogCapture logs;

  EXPECT_EQ(Crash::raise(0xC0000005, 0xdeadbeef), 1);

  ASSERT_TRUE(fs::exists(CrashFile(u".log")));
  ASSERT_TRUE(fs::exists(CrashFile(u".dmp")));
  const auto lines = Lines(ReadAll(CrashFile(u".log")));
  ASSERT_EQ(lines.size(), 7u) << ReadAll(CrashFile(u".log"));
  EXPECT_EQ(lines[0], ">>> Unhandled exception caught. Dumping stack  <<<");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Exception code: c0000005");
  EXPECT_EQ(lines[3], "Timestamp: 2025-03-03 11:00:00.123");
  EXPECT_EQ(lines[4], "0x00000000deadbeef <no-module>");
  EXPECT_EQ(lines[5], "0x00007ff600001234 Paneforge+0x1234");
  EXPECT_EQ(lines[6], "0x00007ff600002000 Paneforge+0x2000 paneforge::Boom+0x10 (boom.cpp:42)");
  const std::string dump = ReadAll(CrashFile(u".dmp"));
  EXPECT_NE(dump.find("\"type\":2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"exceptionCode\":3221225477"), std::string::npos) << dump;
  EXPECT_TRUE(logs.containsInOrder({"[] [error] Unhandled exception, see dump", "[] [debug] PFFinalize started"}))
      << logs.dump();
  EXPECT_TRUE(logs.containsSubstring("Dump data: >>> Unhandled exception caught. Dumping stack  <<<"));
  EXPECT_FALSE(fs::exists(Native(pf::JoinPath(pf::GetDataFolder(), u"evening-session"))));
}

TEST_F(CrashHandler, ADumpThatCannotBeCreatedIsSkippedAndTheRestStillRuns) {
  w32::ctl::Inject::arm({"CreateFileW", w32::ERROR_ACCESS_DENIED, w32::ctl::ArgContains(0, ".dmp")});
  testsupport::LogCapture logs;
  EXPECT_EQ(Crash::raise(0xC000001D, 0x1000), 1);
  EXPECT_TRUE(fs::exists(CrashFile(u".log")));
  EXPECT_FALSE(fs::exists(CrashFile(u".dmp")));
  EXPECT_TRUE(logs.containsSubstring("Unhandled exception, see dump"));
  EXPECT_TRUE(logs.containsSubstring("Exception code: c000001d"));
  EXPECT_TRUE(logs.containsSubstring("PFFinalize started"));
}

TEST_F(CrashHandler, AFaultOnTheThreadHoldingThePluginLockSkipsFinalizing) {
  testsupport::LogCapture logs;
  {
    std::lock_guard lk(pf::PluginLock());
    EXPECT_EQ(Crash::raise(0xC0000005, 0x1000), 1);
  }
  EXPECT_TRUE(logs.containsSubstring("Crash handler: skipping PFFinalize"));
  EXPECT_FALSE(logs.containsSubstring("PFFinalize started"));
}

TEST_F(CrashHandler, ALockHeldElsewhereIsWaitedForTwoSecondsAtMost) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard lk(pf::PluginLock());
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  testsupport::LogCapture logs;
  std::atomic<long> answer{-1};
  std::thread faulting([&] { answer = Crash::raise(0xC0000005, 0x1000); });
  // The filter's wait is the only platform wait; let just the bound pass.
  ASSERT_TRUE(testsupport::WaitForClockWaiters());
  ASSERT_EQ(w32::ctl::Clock::waiters().size(), 1u);
  w32::ctl::Clock::advance(2s);
  faulting.join();
  release = true;
  holder.join();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_TRUE(logs.containsSubstring("Crash handler: skipping PFFinalize"));
  EXPECT_FALSE(logs.containsSubstring("PFFinalize started"));
}

TEST_F(CrashHandler, TheMainThreadsStackIsLoggedWhileItIsSuspendedThenItIsResumed) {
  MainThread main;
  Crash::scriptStack(main.tid(), {{0x7ff600003000, "Virelith.exe", 0x7ff600000000, "PlayerLoop", 0x4},
                                  {0x7ff600004000, "Virelith.exe", 0x7ff600000000}});
  testsupport::LogCapture logs;
  PFLogMainThreadStackTrace();
  EXPECT_TRUE(logs.containsInOrder({"[] [error] ==== Main Thread Stack Trace ====", "[] [error] >>> Stack Trace Start <<<",
                                    "[] [error] 0x00007ff600003000 Virelith+0x3000 PlayerLoop+0x4",
                                    "[] [error] 0x00007ff600004000 Virelith+0x4000", "[] [error] >>> Stack Trace End <<<"}))
      << logs.dump();
  EXPECT_EQ(SuspendCountOf(main.tid()), 0u);
}

TEST_F(CrashHandler, OnTheMainThreadItselfTheTraceIsRefusedWithoutSuspending) {
  PFSetMainThread();
  testsupport::LogCapture logs;
  PFLogMainThreadStackTrace();
  EXPECT_TRUE(logs.containsSubstring("called on the main thread itself"));
  EXPECT_FALSE(logs.containsSubstring("Stack Trace Start"));
  EXPECT_EQ(SuspendCountOf(w32::GetCurrentThreadId()), 0u);
}

TEST_F(CrashHandler, AnEmptyScriptGivesAnEmptyTrace) {
  Crash::scriptStack(w32::GetCurrentThreadId(), {});
  w32::CONTEXT context{};
  testsupport::LogCapture logs;
  pf::LogStackTrace(w32::GetCurrentThread(), &context);
  // An empty script is still a script: no frames.
  EXPECT_TRUE(logs.containsInOrder({"[] [error] >>> Stack Trace Start <<<", "[] [error] >>> Stack Trace End <<<"}));
  EXPECT_EQ(logs.size(), 2u) << logs.dump();
}

}  // namespace
