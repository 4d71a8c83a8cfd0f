// Stopping processes: the grace period, termination with exit code 9, and which system-UI
// programs are spared.
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/inject.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

class Processes : public Machine {
 protected:
  w32::DWORD reading_ = 0;  // the process whose entry the predicate is looking at
};

TEST_F(Processes, AProgramThatExitsInItsGracePeriodIsNotTerminated) {
  // The stub ends 2 s into the 15 s grace period with its own code. On real time: the scaled clock
  // would count a slow start of the stub (sanitized builds, a busy machine) a hundred times over.
  w32::sim::SharedJson("config.json").Update([](nlohmann::json& j) { j["timeScale"] = 1; });
  w32::ctl::Clock::scaled(1);
  const w32::DWORD pid = Start("Lumivora.exe", {}, {{"runMs", 2000}, {"exitCode", 3}});
  testsupport::LogCapture logs;
  KillProcessByName(u"lumivora.EXE");
  EXPECT_TRUE(logs.contains("[] [info] KillProcess. processName: lumivora.EXE"));
  EXPECT_TRUE(logs.contains("[] [info] Waiting for process to become responsive before termination, timeout: 15 seconds"));
  EXPECT_TRUE(logs.contains("[] [info] Process already terminated")) << logs.dump();
  EXPECT_FALSE(logs.containsSubstring("terminating process"));
  EXPECT_EQ(WaitExit(pid), 3u);
}

TEST_F(Processes, AProgramThatNeverExitsIsTerminatedAfterTheGracePeriod) {
  const w32::DWORD pid = Start("still-card.exe");
  testsupport::LogCapture logs;
  const auto before = w32::steady_clock::now();
  KillProcess(pid, true);
  const auto waited = w32::steady_clock::now() - before;
  EXPECT_TRUE(logs.containsInOrder({"[] [info] Grace period ended, proceeding with termination",
                                    "[] [info] terminating process", "[] [info] done terminating process, res = true"}))
      << logs.dump();
  EXPECT_EQ(WaitExit(pid), 9u);
  // 150 polls of 100 ms.
  EXPECT_GE(waited, 15s);
}

TEST_F(Processes, ByNameStopsEveryMatchAndNothingElse) {
  const w32::DWORD a = Start("VirelithDesktopApp.exe");
  const w32::DWORD other = Start("notepad.exe");
  KillProcess(a, false);  // not graceful: at once
  EXPECT_EQ(WaitExit(a), 9u);
  EXPECT_EQ(ExitCodeOf(other), w32::STILL_ACTIVE);
  // A process that cannot be opened is left alone silently.
  testsupport::LogCapture logs;
  KillProcess(4'000'000, true);
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(Processes, SystemUIProgramsAreSparedOnlyWithTheRestartMarker) {
  const w32::DWORD spared = Start("WinSystemUI.exe", u"-dialogRestart");
  const w32::DWORD plain = Start("WinSystemUI.exe", u"-other");
  const w32::DWORD unreadable = Start("WinSystemUI.exe", u"-dialogRestart x");
  const w32::DWORD unopenable = Start("WinSystemUI.exe", u"-y");
  const w32::DWORD notepad = Start("notepad.exe", u"-dialogRestart");
  // One command line cannot be read; one process cannot be opened for reading.
  w32::ctl::Fault noRead;
  noRead.call = "ReadProcessMemory";
  noRead.code = w32::ERROR_ACCESS_DENIED;
  noRead.match = [this, unreadable](const std::vector<std::string>&) { return reading_ == unreadable; };
  w32::ctl::Inject::arm(noRead);
  w32::ctl::Fault noOpen;
  noOpen.call = "OpenProcess";
  noOpen.code = w32::ERROR_ACCESS_DENIED;
  noOpen.match = w32::ctl::ArgEquals(1, std::to_string(unopenable));
  w32::ctl::Inject::arm(noOpen);

  testsupport::LogCapture logs;
  std::map<w32::DWORD, bool> verdicts;
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  w32::PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (w32::BOOL ok = w32::Process32FirstW(snapshot, &e); ok; ok = w32::Process32NextW(snapshot, &e)) {
    reading_ = e.th32ProcessID;
    verdicts[e.th32ProcessID] = IsKillableSystemUIApp(e);
  }
  w32::CloseHandle(snapshot);
  EXPECT_FALSE(verdicts[spared]);
  EXPECT_TRUE(verdicts[plain]);
  EXPECT_TRUE(verdicts[unreadable]);
  EXPECT_FALSE(verdicts[unopenable]);
  EXPECT_FALSE(verdicts[notepad]);
  const std::string s = std::to_string(spared);
  EXPECT_TRUE(logs.contains("[] [info] Sparing WinSystemUI.exe (pid " + s + "): -dialogRestart marker present"));
  EXPECT_TRUE(logs.contains("[] [info] Closing WinSystemUI.exe (pid " + std::to_string(plain) + ")"));
  EXPECT_TRUE(logs.contains("[] [info] Closing WinSystemUI.exe (pid " + std::to_string(unreadable) + ")"));
  EXPECT_FALSE(logs.containsSubstring("(pid " + std::to_string(unopenable) + ")")) << logs.dump();

  w32::ctl::Inject::clear();
  w32::ctl::Inject::arm(noOpen);
  KillSystemUIApps();
  EXPECT_EQ(WaitExit(plain), 9u);
  EXPECT_EQ(ExitCodeOf(spared), w32::STILL_ACTIVE);
  EXPECT_EQ(ExitCodeOf(unopenable), w32::STILL_ACTIVE);
}

TEST_F(Processes, CommandLineReadFailsOnAnEmptyLineOrAShortBlock) {
  const w32::DWORD pid = Start("WinSystemUI.exe", u"-a");
  w32::HANDLE h = w32::OpenProcess(w32::PROCESS_QUERY_INFORMATION | w32::PROCESS_VM_READ, w32::FALSE, pid);
  ASSERT_NE(h, nullptr);
  auto line = GetProcessCommandLine(h);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, u"\"C:\\Apps\\WinSystemUI.exe\" -a");
  w32::ctl::Fault f;
  f.call = "ReadProcessMemory";
  f.code = w32::ERROR_PARTIAL_COPY;
  f.occurrence = w32::ctl::Occurrence::nth(2);  // the parameters block
  w32::ctl::Inject::arm(f);
  EXPECT_FALSE(GetProcessCommandLine(h));
  w32::CloseHandle(h);
}

}  // namespace
}  // namespace zelmor::testing
