// Starting helper programs: real children (the platform's stub program under the helper's name)
// and the scripted launcher, waited for on the platform clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/logging.h"
#include "virelith/support/process.h"
#include "virelith/support/product_process.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using w32::ctl::Clock;
using w32::ctl::Processes;

// The platform reads /proc while it looks a record up; a child that is being reaped at that
// moment can make the read throw, so look again.
std::optional<nlohmann::json> RecordOf(w32::DWORD pid) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      return Processes::record(pid);
    } catch (const std::exception&) {
    }
  }
  return Processes::record(pid);
}


class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::manual(1h);
    Processes::clearJournal();
    paneforge::SetPlainTextLogs(false);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    for (auto pid : started_) {
      try {  // see RecordOf: a child that is ending can make the look-up throw
        if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, pid)) {
          w32::TerminateProcess(h, 9);
          w32::CloseHandle(h);
        }
      } catch (const std::exception&) {
      }
    }
    Processes::useReal();
    Clock::real();
  }

  // The stub program installed as `windowsPath` (for example C:\Tools\WindowRestore.exe), following
  // `script`.
  std::string Install(const std::u16string& windowsPath, const nlohmann::json& script) {
    w32::ctl::Stub::install(windowsPath, script);
    return paneforge::WideToUtf8(windowsPath);
  }

  static bool WaitForWaiters(std::size_t n) { return testsupport::WaitForClockWaiters(n, 20s); }

  testsupport::ScopedSimRoot root_;
  std::vector<w32::DWORD> started_;
};

TEST_F(Process, HangingHelperIsTerminatedAfterTenSecondsAndReportedAsFailure) {
  ASSERT_TRUE(fs::exists(w32::ctl::Stub::binary())) << w32::ctl::Stub::binary();
  const std::string program = Install(u"C:\\Tools\\WindowRestore.exe", {{"neverExit", true}});
  testsupport::LogCapture logs(std::string(), "[%l] %v");
  bool result = true;
  std::thread runner([&] { result = paneforge::RunProcessWithTimeout(program, {"save"}); });
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_EQ(Clock::waiters().front().deadline - w32::steady_clock::now(), 10s);
  Clock::advance(9999ms);
  EXPECT_EQ(Clock::waiters().size(), 1u);  // still waiting
  Clock::advance(1ms);
  runner.join();
  EXPECT_FALSE(result);

  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  started_.push_back(launches[0].pid);
  EXPECT_EQ(launches[0].application, u"C:\\Tools\\WindowRestore.exe");
  EXPECT_EQ(launches[0].commandLine, u"\"C:\\Tools\\WindowRestore.exe\" \"save\"");
  EXPECT_EQ(launches[0].flags & w32::DETACHED_PROCESS, w32::DETACHED_PROCESS);
  const auto record = RecordOf(launches[0].pid);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["exitCode"], 1);

  const std::string hashed = paneforge::HashForLog(program);
  EXPECT_TRUE(logs.containsInOrder({"[debug] Process successfully run: " + hashed,
                                    "[debug] Waiting for " + hashed + " to complete for 10000 ms",
                                    "[warning] " + hashed + " did not exit in 10000 ms. Terminating"}))
      << logs.dump();
  EXPECT_FALSE(logs.containsSubstring("WindowRestore"));  // paths stay hashed
}

TEST_F(Process, HelperExitingInTimeIsSuccessWhateverItsCode) {
  const std::string program = Install(u"C:\\Tools\\WindowRestore.exe", {{"exitCode", 3}});
  testsupport::LogCapture logs(std::string(), "[%l] %v");
  paneforge::SetPlainTextLogs(true);
  EXPECT_TRUE(paneforge::RunProcessWithTimeout(program, {"restore"}));
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ((*RecordOf(launches[0].pid))["exitCode"], 3);
  EXPECT_TRUE(logs.contains("[debug] C:\\Tools\\WindowRestore.exe exited within timeout")) << logs.dump();
  paneforge::SetPlainTextLogs(false);
}

TEST_F(Process, StartFailures) {
  Processes::useScripted();
  Processes::failToStart(2);
  Processes::failToStart(5);
  testsupport::LogCapture logs(std::string(), "[%l] %v");
  EXPECT_FALSE(paneforge::RunProcessWithTimeout("C:\\missing.exe", {}));
  EXPECT_TRUE(logs.contains("[error] Could not start process"));
  EXPECT_FALSE(paneforge::LaunchDetachedProcess("C:\\missing.exe", {"a"}));
  EXPECT_TRUE(logs.contains("[error] Could not start process: " + paneforge::HashForLog("C:\\missing.exe") +
                            ". Error: 5"))
      << logs.dump();
  EXPECT_THROW(paneforge::RunProcessWithTimeout("C:\\x.exe", {"\xC3\x28"}), std::runtime_error);
}

TEST_F(Process, DetachedLaunchDoesNotWait) {
  Processes::useScripted();
  Processes::neverExit(u"Wendrax.exe");
  testsupport::LogCapture logs(std::string(), "[%l] %v");
  EXPECT_TRUE(paneforge::LaunchDetachedProcess("C:\\Tools\\Wendrax.exe", {"--cycle-display"}));
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].commandLine, u"\"C:\\Tools\\Wendrax.exe\" \"--cycle-display\"");
  EXPECT_EQ(launches[0].flags & w32::DETACHED_PROCESS, w32::DETACHED_PROCESS);
  EXPECT_TRUE(logs.containsSubstring("[debug] Process successfully launched: HASHED:0x"));
}

TEST_F(Process, ImagePathOfAProcess) {
  EXPECT_FALSE(paneforge::GetProcessImagePath(w32::GetCurrentProcessId()).empty());
  testsupport::LogCapture logs(std::string(), "[%l] %v");
  EXPECT_EQ(paneforge::GetProcessImagePath(0x7ffffff0u), u"");
  EXPECT_TRUE(logs.containsSubstring("[error] Failed to open process 2147483632. Error: 87")) << logs.dump();
}

TEST_F(Process, FindsTheClientOnlyInTheCallersSessionUserAndIntegrity) {
  Clock::real();  // the children below run on their own
  EXPECT_EQ(paneforge::FindProductExecutablePath(), std::nullopt);
  EXPECT_EQ(paneforge::FindProductProcess().th32ProcessID, 0u);

  auto launch = [&](const std::u16string& path) {
    Install(path, {{"neverExit", true}});
    EXPECT_TRUE(paneforge::LaunchDetachedProcess(paneforge::WideToUtf8(path), {}));
    const auto launches = Processes::launches();
    started_.push_back(launches.back().pid);
    return launches.back().pid;
  };
  launch(u"C:\\Apps\\myvirelith.exe");  // name does not match
  const auto low = launch(u"C:\\Low\\virelith-x.exe");
  w32::ctl::Token lowToken = Processes::token(low);
  lowToken.integrity = 0x1000;
  Processes::setToken(low, lowToken);
  const auto other = launch(u"C:\\Other\\VIRELITH.EXE");
  w32::ctl::Token otherToken = Processes::token(other);
  otherToken.session = 2;
  Processes::setToken(other, otherToken);
  const auto stranger = launch(u"C:\\Stranger\\Virelith-Other.exe");
  w32::ctl::Token strangerToken = Processes::token(stranger);
  strangerToken.user = "S-1-5-21-1-2-3-4242";
  Processes::setToken(stranger, strangerToken);
  EXPECT_EQ(paneforge::FindProductExecutablePath(), std::nullopt);

  const auto good = launch(u"C:\\Program Files\\Virelith\\Virelith-Beta.exe");
  const w32::PROCESSENTRY32W found = paneforge::FindProductProcess();
  EXPECT_EQ(found.th32ProcessID, good);
  EXPECT_EQ(std::u16string(found.szExeFile), u"Virelith-Beta.exe");
  EXPECT_EQ(paneforge::FindProductExecutablePath(), u"C:\\Program Files\\Virelith\\Virelith-Beta.exe");
}

}  // namespace
