// The client supervisor with a real client process (the stub as Virelith.exe) and the stub as the
// cleanup tool and the display-cycle helper.
#include "checker.h"

#include "fixture.h"
#include "w32/module.h"
#include "w32/registry.h"

#include <fstream>
#include <functional>

namespace vigilor::testing {
namespace {

using w32::ctl::Clock;
using w32::ctl::Processes;

constexpr char16_t kClient[] = u"C:\\P\\Virelith.exe";
constexpr char16_t kTool[] = u"C:\\P\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe";
constexpr char kGraphics[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\";

bool KeyExists(const std::string& path) {
  w32::HKEY k = nullptr;
  const bool ok = w32::RegOpenKeyExW(w32::HKEY_LOCAL_MACHINE, paneforge::Utf8ToWide(path).c_str(), 0, w32::KEY_READ,
                                     &k) == 0;
  if (ok) w32::RegCloseKey(k);
  return ok;
}

class Supervisor : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    Install(kClient, {{"neverExit", true}});
    Install(kTool);
    nlohmann::json keys;
    for (auto key : {"Configuration", "Connectivity"})
      for (auto sub : {"LNX00000_1234", "BOE0A1C_5678"}) keys[std::string(kGraphics) + key + "\\" + sub]["x"]["REG_DWORD"] = 1;
    w32::ctl::Registry::seed("HKLM", keys.dump());
    checker_ = std::make_unique<VirelithChecker>(false);
  }
  void TearDown() override {
    checker_.reset();
    Machine::TearDown();
  }

  w32::DWORD StartAndSee() {
    const w32::DWORD pid = StartClient(kClient);
    checker_->Check();
    EXPECT_EQ(checker_->MonitoredPid(), pid);
    return pid;
  }
  void EndAndCheck(w32::DWORD pid) {
    Kill(pid);
    checker_->Check();
  }
  // The cleanup tool's command lines so far.
  static std::vector<std::u16string> ToolRuns() {
    std::vector<std::u16string> out;
    for (const auto& l : Processes::launches())
      if (l.application == kTool) out.push_back(l.commandLine);
    return out;
  }
  static std::u16string ToolLine(w32::DWORD pid, std::u16string rest = {}) {
    return u"\"" + std::u16string(kTool) + u"\" \"-pid\" \"" + paneforge::Utf8ToWide(std::to_string(pid)) + u"\"" + rest;
  }
  static void WriteSettings(const std::string& text) {
    const fs::path p = w32::NativePath(std::string("C:\\ProgramData\\Quorvane\\Virelith\\settings.json"));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }

  testsupport::LogCapture logs_;
  std::unique_ptr<VirelithChecker> checker_;
};

TEST(StageTimeouts, FollowTheTable) {
  const std::pair<const char*, int> table[] = {{"PRE_QUIT", 5},     {"XR_CLEANUP", 8}, {"APP_QUIT", 10},
                                               {"PF_TEARDOWN", 15}, {"PF_FINALIZE", 8}, {"QUITTING", 15},
                                               {"CLOSING_RECEIVED", 15}, {"pre_quit", 15}, {"", 15}};
  for (const auto& [stage, seconds] : table) EXPECT_EQ(StageTimeoutSeconds(stage), seconds) << stage;
}

TEST(RestartArgs, SplitAsTheClientSendsThem) {
  EXPECT_EQ(SplitRestartArgs(R"(-mode "two words")"), (std::vector<std::string>{"-mode", "two words"}));
  EXPECT_EQ(SplitRestartArgs(R"(  a  "b\"c" "d\\" )"), (std::vector<std::string>{"a", "b\"c", "d\\"}));
  EXPECT_TRUE(SplitRestartArgs("   ").empty());
}

TEST_F(Supervisor, EachEndingRunsItsCleanup) {
  struct Case {
    const char* name;
    std::function<void(VirelithChecker&, const std::string&)> before;
    const char* settings;                  // null: no settings file
    std::optional<std::u16string> rest;    // the tool's arguments after "-pid <id>"; none: no run
    const char* line;
  };
  const std::vector<Case> cases = {
      {"crash", [](VirelithChecker&, const std::string&) {}, nullptr, u"", "Running cleanup for unclean exit (PID "},
      {"suspend",
       [](VirelithChecker& c, const std::string& pid) {
         c.SetPendingCleanClose(pid, "Suspend");
         for (auto stage : {"PRE_QUIT", "XR_CLEANUP", "APP_QUIT", "PF_TEARDOWN", "PF_FINALIZE"})
           c.ShutdownProgress(static_cast<std::uint32_t>(std::stoul(pid)), stage);
       },
       nullptr, u" \"-cleanClose\" \"-minimizeAll\"",
       "Staged shutdown completed (lastStage=PF_FINALIZE, vdDone=true, minimizeAll=true)"},
      {"unplugged",
       [](VirelithChecker& c, const std::string& pid) {
         c.SetPendingCleanClose(pid, "GlassesDisconnected");
         c.ShutdownProgress(static_cast<std::uint32_t>(std::stoul(pid)), "APP_QUIT");
       },
       R"({"minimizedWindowsOnQuit": false})", u"",
       "Staged shutdown completed (lastStage=APP_QUIT, vdDone=false, minimizeAll=false)"},
      {"unplugged, minimized",
       [](VirelithChecker& c, const std::string& pid) { c.SetPendingCleanClose(pid, "GlassesDisconnected"); },
       nullptr, u" \"-minimizeAll\"", "Staged shutdown completed (lastStage=CLOSING_RECEIVED"},
      {"no glasses at startup",
       [](VirelithChecker& c, const std::string& pid) { c.SetPendingCleanClose(pid, "GlassesNotConnectedAtStartup"); },
       nullptr, std::nullopt, "Requested close, skipping cleanup"},
      {"shutdown without close",
       [](VirelithChecker& c, const std::string& pid) {
         c.NotifyShutdownStarting("Suspend");
         c.ShutdownProgress(static_cast<std::uint32_t>(std::stoul(pid)), "QUITTING");
       },
       nullptr, u"", "Running cleanup for unclean exit (PID "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path settings = w32::NativePath(std::string("C:\\ProgramData\\Quorvane\\Virelith\\settings.json"));
    fs::remove(settings);
    if (c.settings) WriteSettings(c.settings);
    nlohmann::json keys;
    keys[std::string(kGraphics) + "Configuration\\LNX00000_1234"]["x"]["REG_DWORD"] = 1;
    w32::ctl::Registry::seed("HKLM", keys.dump());
    Processes::clearJournal();
    logs_.clear();
    const w32::DWORD pid = StartAndSee();
    c.before(*checker_, std::to_string(pid));
    EndAndCheck(pid);
    EXPECT_TRUE(logs_.containsSubstring(c.line)) << logs_.dump();
    const auto runs = ToolRuns();
    if (c.rest) {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0], ToolLine(pid, *c.rest));
      EXPECT_FALSE(KeyExists(std::string(kGraphics) + "Configuration\\LNX00000_1234"));
    } else {
      EXPECT_TRUE(runs.empty());
      EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Configuration\\LNX00000_1234"));
    }
    EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Configuration\\BOE0A1C_5678"));
    EXPECT_EQ(checker_->MonitoredPid(), 0u);
  }
  EXPECT_FALSE(KeyExists(std::string(kGraphics) + "Connectivity\\LNX00000_1234"));
  EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Connectivity\\BOE0A1C_5678"));
}

TEST_F(Supervisor, AnUnopenableConfigurationKeySkipsTheConnectivityKey) {
  w32::ctl::Inject::arm({"RegOpenKeyExW", 5, w32::ctl::ArgContains(0, "GraphicsDrivers\\Configuration")});
  EXPECT_TRUE(checker_->CleanUp("7", false, false));
  EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Connectivity\\LNX00000_1234"));
}

TEST_F(Supervisor, AStalledStageRunsTheCleanupOnceWhileTheClientStillRuns) {
  const w32::DWORD pid = StartAndSee();
  checker_->SetPendingCleanClose(std::to_string(pid), "Suspend");
  checker_->ShutdownProgress(pid, "PRE_QUIT");
  Clock::advance(5s);
  checker_->Check();
  EXPECT_TRUE(ToolRuns().empty());
  Clock::advance(1s);
  checker_->Check();
  EXPECT_TRUE(logs_.contains("[] [warning] Shutdown stage 'PRE_QUIT' stalled for 6s (timeout: 5s). Running full cleanup."))
      << logs_.dump();
  ASSERT_EQ(ToolRuns().size(), 1u);
  EXPECT_EQ(ToolRuns()[0], ToolLine(pid, u" \"-minimizeAll\""));
  Clock::advance(30s);
  checker_->Check();
  EndAndCheck(pid);
  EXPECT_TRUE(logs_.contains("[] [info] Requested close, skipping cleanup"));
  EXPECT_EQ(ToolRuns().size(), 1u);
}

TEST_F(Supervisor, ProgressFromAnotherProcessIsIgnored) {
  const w32::DWORD pid = StartAndSee();
  checker_->SetPendingCleanClose(std::to_string(pid), "Suspend");
  checker_->ShutdownProgress(pid + 1, "PF_FINALIZE");
  EXPECT_TRUE(logs_.contains("[] [warning] ShutdownProgress from PID " + std::to_string(pid + 1) +
                             " but monitoring PID " + std::to_string(pid) + ", ignoring"));
  EndAndCheck(pid);
  ASSERT_EQ(ToolRuns().size(), 1u) << logs_.dump();
  EXPECT_EQ(ToolRuns()[0], ToolLine(pid, u" \"-minimizeAll\""));  // not a clean close
}

TEST_F(Supervisor, ARestartStartsTheRealImageAfterTheExit) {
  EXPECT_FALSE(checker_->RestartVirelith(5, "x", ""));
  EXPECT_TRUE(logs_.contains("[] [error] RestartVirelith rejected: no monitored Virelith process"));
  const w32::DWORD pid = StartAndSee();
  EXPECT_FALSE(checker_->RestartVirelith(pid + 1, "x", ""));
  EXPECT_TRUE(logs_.contains("[] [error] RestartVirelith rejected: PID " + std::to_string(pid + 1) +
                             " does not match monitored PID " + std::to_string(pid)));
  EXPECT_TRUE(checker_->RestartVirelith(pid, "C:\\Elsewhere\\Virelith.exe", "-mode \"two words\""));
  EXPECT_TRUE(logs_.contains(
      "[] [warning] RestartVirelith: client ExePath 'C:\\Elsewhere\\Virelith.exe' differs from actual 'C:\\P\\Virelith.exe'"));
  Kill(pid);
  Processes::clearJournal();
  std::thread check([&] { checker_->Check(); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  EXPECT_TRUE(logs_.contains("[] [info] Waiting 100ms for process cleanup before restart"));
  Clock::advance(99ms);
  EXPECT_TRUE(Processes::launches().empty());
  Clock::advance(1ms);
  check.join();
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].application, kClient);
  EXPECT_EQ(launches[0].commandLine, u"\"C:\\P\\Virelith.exe\" \"-mode\" \"two words\"");
  EXPECT_TRUE(logs_.contains("[] [info] Restart launched successfully"));
  EXPECT_TRUE(ToolRuns().empty());
  started_.push_back(launches[0].pid);
}

TEST_F(Supervisor, AFailedRelaunchRunsTheUncleanCleanup) {
  const w32::DWORD pid = StartAndSee();
  ASSERT_TRUE(checker_->RestartVirelith(pid, "C:\\P\\Virelith.exe", ""));
  w32::ctl::Inject::arm({"CreateProcessAsUserW", 2, w32::ctl::ArgContains(0, "\\Virelith.exe")});
  Kill(pid);
  std::thread check([&] { checker_->Check(); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(100ms);
  check.join();
  EXPECT_TRUE(logs_.contains("[] [error] Failed to launch restart, running cleanup instead"));
  EXPECT_TRUE(logs_.contains("[] [info] CleanUp called: pid=" + std::to_string(pid) +
                             ", cleanClose=false, minimizeAll=false"));
  EXPECT_EQ(ToolRuns().size(), 1u);
}

TEST_F(Supervisor, ThePendingAutoLaunchStartsTheClientOnceTheOldOneExited) {
  SeedInstallPath("C:\\P");
  const w32::DWORD pid = StartAndSee();
  checker_->SetPendingCleanClose(std::to_string(pid), "GlassesDisconnected");
  checker_->pendingAutoLaunch = true;
  Processes::clearJournal();
  EndAndCheck(pid);
  EXPECT_TRUE(logs_.contains("[] [info] Check: pending auto-launch, launching Virelith -autorun"));
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 2u);  // the cleanup tool, then the client
  EXPECT_EQ(launches[1].commandLine, u"\"C:\\P\\Virelith.exe\" \"-autorun\"");
  started_.push_back(launches[1].pid);
  EXPECT_FALSE(checker_->pendingAutoLaunch);
}

TEST_F(Supervisor, TheGuardRunsAtMostEveryThirtySeconds) {
  w32::ctl::Registry::seed(
      "HKLM", R"({"SOFTWARE\\Policies\\Quorvane\\Virelith": {"IntelUsbAudioOffloadFixEnabled": {"REG_DWORD": 0}}})");
  const std::string line = "[IntcUsbGuard] disabled by IT policy";
  for (int i = 0; i < 40 && logs_.countSubstring(line) == 0; ++i) {
    checker_->Check();
    if (logs_.countSubstring(line) == 0) Clock::advance(1s);
  }
  ASSERT_EQ(logs_.countSubstring(line), 1u);
  Clock::advance(29999ms);
  checker_->Check();
  EXPECT_EQ(logs_.countSubstring(line), 1u);
  Clock::advance(1ms);
  checker_->Check();
  EXPECT_EQ(logs_.countSubstring(line), 2u);
}

class CycleHelper : public Supervisor {
 protected:
  void SetUp() override {
    Supervisor::SetUp();
    char16_t self[4096];
    const auto n = w32::GetModuleFileNameW(nullptr, self, 4096);
    std::u16string folder(self, n);
    folder.resize(folder.find_last_of(u'\\'));
    helper_ = folder + u"\\Wendrax.exe";
  }
  void TearDown() override {
    fs::remove(w32::NativePath(helper_));
    Supervisor::TearDown();
  }
  std::u16string helper_;
};

TEST_F(CycleHelper, AMissingHelperFailsAndALateOneIsTerminatedAtFifteenSeconds) {
  fs::remove(w32::NativePath(helper_));
  EXPECT_FALSE(checker_->CycleGlassesUSB());
  EXPECT_TRUE(logs_.contains("[] [error] [CycleGlassesUSB] Helper not found: " + paneforge::WideToUtf8(helper_)));

  Install(helper_, {{"runMs", 20000}});
  bool ok = false;
  std::thread cycle([&] { ok = checker_->CycleGlassesUSB(); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(15s);
  cycle.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(logs_.containsSubstring("Wendrax.exe did not exit in 15000 ms. Terminating"));
  EXPECT_TRUE(logs_.contains("[] [info] [CycleGlassesUSB] Display cycle helper completed"));
  const auto launches = Processes::launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches.back().commandLine, u"\"" + helper_ + u"\" \"--cycle-display\"");
  EXPECT_EQ(Processes::token(launches.back().pid).user, w32::sim::kDefaultUserSid);
}

}  // namespace
}  // namespace vigilor::testing
