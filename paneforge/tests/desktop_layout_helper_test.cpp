// The external layout helper: found beside the client, started with its exact arguments, ended at
// its time-out, and never taken from a client that does not qualify.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop_state/windows_state_restorer.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/process.h"

namespace paneforge {
namespace {

using namespace std::chrono_literals;
using w32::ctl::Clock;
using w32::ctl::Processes;
using WSR = WindowsStateRestorer;

class LayoutHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    Processes::clearJournal();
    SetPlainTextLogs(false);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    for (auto pid : started_) {
      try {
        if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, pid)) {
          w32::TerminateProcess(h, 9);
          w32::CloseHandle(h);
        }
      } catch (const std::exception&) {
      }
    }
    Clock::real();
  }
  static std::u16string Helper(const std::u16string& folder, const std::u16string& stem) {
    return folder + u"\\" + stem + u"_Data\\StreamingAssets\\WindowRestore.exe";
  }
  // A running client process under `path`.
  w32::DWORD StartClient(const std::u16string& path, w32::DWORD integrity = 0x2000) {
    w32::ctl::Stub::install(path, {{"neverExit", true}});
    EXPECT_TRUE(LaunchDetachedProcess(WideToUtf8(path), {}));
    const w32::DWORD pid = Processes::launches().back().pid;
    started_.push_back(pid);
    if (integrity != 0x2000) {
      w32::ctl::Token token = Processes::token(pid);
      token.integrity = integrity;
      Processes::setToken(pid, token);
    }
    return pid;
  }
  // Launches of the helper only (clients started by the test are left out).
  static std::vector<w32::ctl::Processes::Launch> HelperLaunches() {
    std::vector<w32::ctl::Processes::Launch> out;
    for (const auto& l : Processes::launches())
      if (l.application.size() >= 17 && l.application.substr(l.application.size() - 17) == u"WindowRestore.exe")
        out.push_back(l);
    return out;
  }

  testsupport::ScopedSimRoot root_;
  std::vector<w32::DWORD> started_;
};

TEST_F(LayoutHelper, TheHelperBesideTheClientRunsWithItsExactArguments) {
  ASSERT_TRUE(std::filesystem::exists(w32::ctl::Stub::binary()));
  w32::ctl::Stub::install(Helper(u"C:\\P", u"Virelith"), {{"exitCode", 3}});
  const std::u16string json = WSR::LayoutRestoreJsonPath(), log = WSR::WindowRestoreLogPath();
  EXPECT_TRUE(WSR::RunWindowRestore(true, u"C:\\P\\Virelith.exe", json, log));
  auto launches = HelperLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].application, u"C:\\P\\Virelith_Data\\StreamingAssets\\WindowRestore.exe");
  started_.push_back(launches[0].pid);
  const nlohmann::json record = w32::ctl::Stub::record(launches[0].pid);
  ASSERT_TRUE(record.contains("argv")) << record.dump();
  std::vector<std::string> args(record["argv"].begin() + 1, record["argv"].end());
  EXPECT_EQ(args, (std::vector<std::string>{"save", WideToUtf8(json), "--log-file", "--log-file-name", WideToUtf8(log)}));
  EXPECT_TRUE(WSR::RunWindowRestore(false, u"C:\\P\\Virelith.exe", json, log));
  launches = HelperLaunches();
  ASSERT_EQ(launches.size(), 2u);
  started_.push_back(launches[1].pid);
  EXPECT_EQ(w32::ctl::Stub::record(launches[1].pid)["argv"][1], "restore");
}

TEST_F(LayoutHelper, AHelperThatNeverEndsIsTerminatedAtTenSecondsAndFails) {
  Clock::manual(1h);
  w32::ctl::Stub::install(Helper(u"C:\\P", u"Virelith"), {{"neverExit", true}});
  bool result = true;
  std::thread runner([&] {
    result = WSR::RunWindowRestore(true, u"C:\\P\\Virelith.exe", WSR::LayoutRestoreJsonPath(), WSR::WindowRestoreLogPath());
  });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(9999ms);
  EXPECT_EQ(Clock::waiters().size(), 1u);
  Clock::advance(1ms);
  runner.join();
  EXPECT_FALSE(result);
  const auto launches = HelperLaunches();
  ASSERT_EQ(launches.size(), 1u);
  started_.push_back(launches[0].pid);
  EXPECT_EQ((*Processes::record(launches[0].pid))["exitCode"], 1);
}

TEST_F(LayoutHelper, AMissingHelperOrNoQualifyingClientStartsNothing) {
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_FALSE(WSR::RunWindowRestore(true, u"C:\\P\\Virelith.exe", u"j", u"l"));
  EXPECT_TRUE(log.contains("[error] WindowRestore path does not exist: " +
                           HashForLog("C:\\P\\Virelith_Data\\StreamingAssets\\WindowRestore.exe")))
      << log.dump();
  EXPECT_FALSE(log.containsSubstring("StreamingAssets"));

  log.clear();
  EXPECT_FALSE(WSR::RunWindowRestore(true, u"", u"j", u"l"));
  EXPECT_TRUE(log.contains("[error] Virelith executable path not found"));

  // A client at low integrity does not qualify, though its helper is there.
  w32::ctl::Stub::install(Helper(u"C:\\Low", u"virelith-x"), {{"exitCode", 0}});
  StartClient(u"C:\\Low\\virelith-x.exe", 0x1000);
  log.clear();
  EXPECT_FALSE(WSR::RunWindowRestore(true, u"", u"j", u"l"));
  EXPECT_TRUE(log.contains("[error] Virelith executable path not found"));
  EXPECT_TRUE(HelperLaunches().empty());

  // A qualifying client: its own helper runs.
  w32::ctl::Stub::install(Helper(u"C:\\Program Files\\Virelith", u"Virelith-Beta"), {{"exitCode", 0}});
  StartClient(u"C:\\Program Files\\Virelith\\Virelith-Beta.exe");
  EXPECT_TRUE(WSR::RunWindowRestore(true, u"", u"j", u"l"));
  const auto launches = HelperLaunches();
  ASSERT_EQ(launches.size(), 1u);
  started_.push_back(launches[0].pid);
  EXPECT_EQ(launches[0].application, u"C:\\Program Files\\Virelith\\Virelith-Beta_Data\\StreamingAssets\\WindowRestore.exe");
  EXPECT_EQ(launches[0].commandLine,
            u"\"C:\\Program Files\\Virelith\\Virelith-Beta_Data\\StreamingAssets\\WindowRestore.exe\" \"save\" \"j\" "
            u"\"--log-file\" \"--log-file-name\" \"l\"");
}

}  // namespace
}  // namespace paneforge
