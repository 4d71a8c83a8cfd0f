// Launch, lookup, settings and registry clean-up of the watchdog, with real stub processes.
#include "launch.h"

#include "fixture.h"
#include "w32/cmdline.h"
#include "w32/errors.h"
#include "w32/ctl/process.h"
#include "w32/registry.h"

#include <fstream>

namespace vigilor::testing {
namespace {

using w32::ctl::Clock;
using w32::ctl::Processes;

class Launch : public Machine {};

TEST_F(Launch, CommandLinesQuoteEveryElementAndRoundTrip) {
  const auto [program, line] = paneforge::BuildCommandLine({"C:\\a b\\x.exe", "-pid", "42"});
  EXPECT_EQ(program, "C:\\a b\\x.exe");
  EXPECT_EQ(line, "\"C:\\a b\\x.exe\" \"-pid\" \"42\"");
  const auto [p2, withFolder] = paneforge::BuildCommandLine({"C:\\t.exe", "C:\\dir\\", "say \"hi\""});
  int argc = 0;
  w32::LPWSTR* argv = w32::CommandLineToArgvW(paneforge::Utf8ToWide(withFolder).c_str(), &argc);
  ASSERT_EQ(argc, 3);
  EXPECT_EQ(std::u16string(argv[1]), u"C:\\dir\\");
  EXPECT_EQ(std::u16string(argv[2]), u"say \"hi\"");
  w32::LocalFree(argv);
  try {
    paneforge::BuildCommandLine({});
    FAIL() << "an empty list must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No command, no fun");
  }
}

TEST_F(Launch, CleanupToolIsFoundBesideTheClientOrTheInstalledOne) {
  testsupport::LogCapture logs;
  Install(u"C:\\P\\Virelith.exe");
  Install(u"C:\\P\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe");
  Install(u"D:\\I\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe");
  SeedInstallPath("D:\\I");

  EXPECT_TRUE(RunZelmorWarden(u"C:\\P\\Virelith.exe", {"-pid", "7"}));
  EXPECT_TRUE(logs.contains("[] [info] Zelmor path: C:\\P\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe"))
      << logs.dump();
  EXPECT_TRUE(logs.contains(
      "[] [info] Waiting for C:\\P\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe to complete for 30000 ms"));

  logs.clear();
  EXPECT_TRUE(RunZelmorWarden(u"C:\\Gone\\Virelith.exe", {"-pid", "8"}));
  EXPECT_TRUE(logs.contains("[] [info] Zelmor path: D:\\I\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe"))
      << logs.dump();
  EXPECT_EQ(StubRuns("ZelmorWarden.exe").size(), 2u);

  // Neither beside the client nor installed.
  SeedInstallPath("D:\\Nowhere");
  logs.clear();
  EXPECT_FALSE(RunZelmorWarden(u"C:\\Gone\\Virelith.exe", {}));
  EXPECT_TRUE(logs.contains("[] [error] Virelith path does not exist: C:\\Gone\\Virelith.exe")) << logs.dump();
  // A client without its data folder.
  Install(u"C:\\Q\\Virelith-Beta.exe");
  logs.clear();
  EXPECT_FALSE(RunZelmorWarden(u"C:\\Q\\Virelith-Beta.exe", {}));
  EXPECT_TRUE(
      logs.contains("[] [error] Zelmor path does not exist: C:\\Q\\Virelith-Beta_Data\\StreamingAssets\\ZelmorWarden.exe"))
      << logs.dump();
}

TEST_F(Launch, AChildOutlivingItsWaitIsTerminatedWithExitCodeOneAndCountsAsStarted) {
  testsupport::LogCapture logs;
  Install(u"C:\\T\\slow.exe", {{"neverExit", true}});
  bool result = false;
  std::thread runner([&] { result = RunAsConsoleUser("C:\\T\\slow.exe", {"a b"}, 30000); });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(30s);
  runner.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(logs.contains("[] [warning] C:\\T\\slow.exe did not exit in 30000 ms. Terminating")) << logs.dump();
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].commandLine, u"\"C:\\T\\slow.exe\" \"a b\"");
  EXPECT_EQ(launches[0].flags, w32::DETACHED_PROCESS | w32::CREATE_UNICODE_ENVIRONMENT);
  const auto record = Processes::record(launches[0].pid);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->value("exitCode", 0u), 1u);
  // The console user's token in the console session.
  EXPECT_EQ(Processes::token(launches[0].pid).user, w32::sim::kDefaultUserSid);
  EXPECT_EQ(Processes::token(launches[0].pid).session, 1u);
}

TEST_F(Launch, NoUserOrNoEnvironmentBlock) {
  testsupport::LogCapture logs;
  Install(u"C:\\T\\quick.exe");
  w32::ctl::Sessions::logOff();
  EXPECT_FALSE(RunAsConsoleUser("C:\\T\\quick.exe", {}, 0));
  EXPECT_TRUE(logs.contains("[] [error] Could not get token for user"));
  EXPECT_TRUE(Processes::launches().empty());

  w32::ctl::Sessions::logOn();
  w32::ctl::Inject::arm({"CreateEnvironmentBlock", 8});
  EXPECT_TRUE(RunAsConsoleUser("C:\\T\\quick.exe", {}, 0));
  EXPECT_TRUE(
      logs.contains("[] [warning] Failed to create environment block (error 8), proceeding without user environment"));
  const auto launches = Processes::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].flags, w32::DETACHED_PROCESS);
  EXPECT_TRUE(launches[0].environment.empty());
}

TEST_F(Launch, AClientUnderANonAsciiPathStarts) {
  const std::u16string folder = u"C:\\Programm\u00e9s\\Vir\u00e9lith";
  Install(folder + u"\\Virelith.exe");
  SeedInstallPath(paneforge::WideToUtf8(folder));
  EXPECT_TRUE(LaunchVirelith({"-autorun"}));
  std::vector<std::vector<std::string>> runs;
  ASSERT_TRUE(WaitUntil([&] {
    runs = StubRuns("Virelith.exe");
    return runs.size() == 1;
  }));
  EXPECT_EQ(runs[0], std::vector<std::string>{"-autorun"});
  EXPECT_EQ(Processes::launches()[0].application, folder + u"\\Virelith.exe");

  testsupport::LogCapture logs;
  SeedInstallPath("C:\\Empty");
  EXPECT_FALSE(LaunchVirelith({"-autorun"}));
  EXPECT_TRUE(logs.contains("[] [error] LaunchVirelith: exe does not exist at C:\\Empty\\Virelith.exe"));
}

TEST_F(Launch, TheClientIsTheFirstMatchOfTheConsoleUserInTheConsoleSession) {
  for (auto name : {u"notepad.exe", u"VIRELITH-Beta.exe", u"Virelith.exe", u"virelithx.exe"})
    Install(std::u16string(u"C:\\Apps\\") + name, {{"neverExit", true}});
  StartClient(u"C:\\Apps\\virelithx.exe");
  EXPECT_EQ(FindVirelithProcess().th32ProcessID, 0u);

  StartClient(u"C:\\Apps\\notepad.exe");
  const auto beta = StartClient(u"C:\\Apps\\VIRELITH-Beta.exe");
  StartClient(u"C:\\Apps\\Virelith.exe");
  const auto found = FindVirelithProcess();
  EXPECT_EQ(found.th32ProcessID, beta);
  EXPECT_EQ(std::u16string(found.szExeFile), u"VIRELITH-Beta.exe");

  // Look-alikes elsewhere are skipped: another session, another user, low integrity.
  w32::ctl::Token other;
  other.session = 2;
  Processes::setToken(beta, other);
  EXPECT_NE(FindVirelithProcess().th32ProcessID, beta);
  other = {};
  other.user = "S-1-5-21-1-2-3-1002";
  Processes::setToken(beta, other);
  EXPECT_NE(FindVirelithProcess().th32ProcessID, beta);
  other = {};
  other.integrity = 0x1000;
  Processes::setToken(beta, other);
  EXPECT_NE(FindVirelithProcess().th32ProcessID, beta);
  EXPECT_EQ(std::u16string(FindVirelithProcess().szExeFile), u"Virelith.exe");
}

TEST_F(Launch, SettingsDefaultToTrue) {
  testsupport::LogCapture logs;
  EXPECT_TRUE(ReadSettingsKey("autoRunOnGlasses"));  // no file
  const fs::path settings = w32::NativePath(std::string(kSettingsPath));
  fs::create_directories(settings.parent_path());
  struct Case {
    const char* text;
    const char* key;
    bool expected;
  };
  const Case cases[] = {
      {R"({"autoRunOnGlasses":"no"})", "autoRunOnGlasses", true},
      {R"({"minimizedWindowsOnQuit":false})", "minimizedWindowsOnQuit", false},
      {R"({"minimizedWindowsOnQuit":true})", "minimizedWindowsOnQuit", true},
      {R"({"other":false})", "minimizedWindowsOnQuit", true},
      {R"([false])", "minimizedWindowsOnQuit", true},
      {"{", "minimizedWindowsOnQuit", true},
      {R"({"autoRunOnGlasses":false} // note)", "autoRunOnGlasses", true},
  };
  for (const auto& c : cases) {
    std::ofstream(settings, std::ios::trunc) << c.text;
    EXPECT_EQ(ReadSettingsKey(c.key), c.expected) << c.text;
  }
  EXPECT_EQ(logs.countSubstring("ReadSettingsKey parse error: "), 2u) << logs.dump();
  EXPECT_EQ(logs.countSubstring(", defaulting minimizedWindowsOnQuit to true"), 1u) << logs.dump();
}

TEST_F(Launch, RegistrySubkeysHoldingTheFragmentAreDeleted) {
  constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Configuration";
  auto seed = [&] {
    nlohmann::json j;
    for (auto name : {"LNX00000_A", "ABC", "xLNX00000y"}) j[std::string(kKey) + "\\" + name]["v"]["REG_DWORD"] = 1;
    w32::ctl::Registry::seed("HKLM", j.dump());
  };
  auto exists = [&](const char* name) {
    w32::HKEY k = nullptr;
    const auto path = paneforge::Utf8ToWide(std::string(kKey) + "\\" + name);
    const bool ok = w32::RegOpenKeyExW(w32::HKEY_LOCAL_MACHINE, path.c_str(), 0, w32::KEY_READ, &k) == 0;
    if (ok) w32::RegCloseKey(k);
    return ok;
  };
  testsupport::LogCapture logs;
  seed();
  EXPECT_EQ(DeleteRegistrySubkeysContaining(kKey, "LNX00000"), 2);
  EXPECT_TRUE(logs.contains("[] [info] Deleting key: LNX00000_A"));
  EXPECT_TRUE(logs.contains("[] [info] Deleting key: xLNX00000y"));
  EXPECT_FALSE(exists("LNX00000_A"));
  EXPECT_FALSE(exists("xLNX00000y"));
  EXPECT_TRUE(exists("ABC"));

  seed();
  logs.clear();
  w32::ctl::Inject::arm({"RegDeleteTreeW", 5, w32::ctl::ArgContains(0, "LNX00000_A")});
  EXPECT_EQ(DeleteRegistrySubkeysContaining(kKey, "LNX00000"), 2);
  EXPECT_TRUE(logs.contains("[] [error] Failed to delete key: LNX00000_A, error 5")) << logs.dump();
  EXPECT_FALSE(exists("xLNX00000y"));

  w32::ctl::Inject::clear();
  w32::ctl::Inject::arm({"RegOpenKeyExW", 5, w32::ctl::ArgContains(0, "Configuration")});
  logs.clear();
  EXPECT_EQ(DeleteRegistrySubkeysContaining(kKey, "LNX00000"), -1);
  EXPECT_TRUE(logs.containsSubstring("[error] Failed to open registry key: " + std::string(kKey) + ". Error: 5"))
      << logs.dump();
}

}  // namespace
}  // namespace vigilor::testing
