// The service shell inside the test process: install and uninstall against the stand-in's service
// manager, the dispatcher outside a service, the glasses notifications with the delayed
// auto-launch, the executor and the service's log.
#include "service.h"

#include <fstream>

#include "fixture.h"
#include "launch.h"
#include "w32/module.h"
#include "w32/ctl/cfgmgr_notify.h"
#include "w32/ctl/files.h"
#include "w32/ctl/service.h"
#include "w32/errors.h"
#include "w32/service.h"

namespace vigilor::testing {
namespace {

using w32::ctl::Clock;
using w32::ctl::Processes;
using w32::ctl::Services;

class Shell : public Machine {
 protected:
  void TearDown() override {
    SetCurrentChecker(nullptr);
    Machine::TearDown();
  }
  static std::string ReadNative(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Shell, InstallCreatesTheServiceAndUninstallRemovesIt) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(InstallService());
  const auto entry = Services::service(kServiceName);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.value("name", ""), "Vigilor");
  EXPECT_EQ(entry.value("displayName", ""), "Virelith Watchdog Service");
  EXPECT_EQ(entry.value("type", 0u), w32::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(entry.value("startType", 0u), w32::SERVICE_AUTO_START);
  EXPECT_EQ(entry.value("errorControl", 9u), w32::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(entry.value("account", ""), "LocalSystem");
  EXPECT_EQ(entry.value("description", ""), "Monitors the Virelith application.");
  char16_t self[4096];
  const auto n = w32::GetModuleFileNameW(nullptr, self, 4096);
  EXPECT_EQ(entry.value("binaryPath", ""), "\"" + paneforge::WideToUtf8(std::u16string(self, n)) + "\"");
  EXPECT_FALSE(InstallService());
  EXPECT_TRUE(logs.contains("[] [error] no service: 1073"));

  // A failed deletion is reported; a stopped service needs no stop.
  w32::ctl::Inject::arm({"DeleteService", 5});
  EXPECT_EQ(UninstallService(), 1);
  EXPECT_TRUE(logs.contains("[] [error] DeleteService failed: 5"));
  w32::ctl::Inject::clear();
  // A service another uninstall has already marked for deletion counts as removed.
  logs.clear();
  w32::ctl::Inject::arm({"DeleteService", w32::ERROR_SERVICE_MARKED_FOR_DELETE});
  EXPECT_EQ(UninstallService(), 0);
  EXPECT_FALSE(logs.containsSubstring("DeleteService failed")) << logs.dump();
  EXPECT_FALSE(Services::service(kServiceName).value("deleted", false));
  w32::ctl::Inject::clear();
  EXPECT_EQ(UninstallService(), 0);
  EXPECT_TRUE(Services::service(kServiceName).value("deleted", false));
  EXPECT_EQ(UninstallService(), 1);
  EXPECT_TRUE(logs.contains("[] [error] no service: 1060"));
}

TEST_F(Shell, StartedFromACommandLineItShowsItsCommandsAndExitCodes) {
  const auto saved = spdlog::default_logger();
  const char* args[] = {"Vigilor", "help", nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VigilorMain(2, const_cast<char**>(args)), 2);
  const std::string usage = ::testing::internal::GetCapturedStderr();
  spdlog::set_default_logger(saved);
  EXPECT_EQ(usage, kUsage);
  for (const char* part : {"install    installs the Vigilor service; exit code 0, or 1 when it fails",
                           "uninstall  stops and removes the service; exit code 0 (also when it is already marked "
                           "for deletion),\n             or 1 when it fails",
                           "2 when it was not started by it"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
}

TEST_F(Shell, WithoutElevationThereIsNoServiceManager) {
  testsupport::LogCapture logs;
  Processes::setToken(w32::GetCurrentProcessId(), w32::ctl::Token{});
  EXPECT_FALSE(InstallService());
  EXPECT_EQ(UninstallService(), 1);
  EXPECT_EQ(logs.count("[] [error] no scmanager. Are you an admin?"), 2u);
}

TEST_F(Shell, TheGlassesArrivalLaunchesTheClientAfterItSettles) {
  testsupport::LogCapture logs;
  Install(u"C:\\P\\Virelith.exe", {{"neverExit", true}});
  SeedInstallPath("C:\\P");
  auto arrive = [](const char16_t* link) {
    std::vector<std::uint64_t> buffer(64);
    auto* data = reinterpret_cast<w32::CM_NOTIFY_EVENT_DATA*>(buffer.data());
    std::char_traits<char16_t>::copy(data->u.DeviceInterface.SymbolicLink, link,
                                     std::char_traits<char16_t>::length(link) + 1);
    return buffer;
  };
  auto deliver = [&](w32::CM_NOTIFY_ACTION action, const char16_t* link) {
    auto buffer = arrive(link);
    EXPECT_EQ(DeviceNotificationCallback(nullptr, nullptr, action,
                                         reinterpret_cast<w32::CM_NOTIFY_EVENT_DATA*>(buffer.data()), 512),
              0u);
  };
  const char16_t* glasses = u"\\\\?\\DISPLAY#MRG4100#5&1&0&UID4608#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  const auto clientStarts = [] {
    std::size_t n = 0;
    for (const auto& l : Processes::launches())
      if (l.commandLine == u"\"C:\\P\\Virelith.exe\" \"-autorun\"") ++n;
    return n;
  };
  auto settle = [&](std::chrono::milliseconds d) {
    ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
    Clock::advance(d);
  };

  // Another monitor, or the id in another case: nothing.
  const auto generation = GlassesGeneration();
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\?\\DISPLAY#mrg4100#1#{e6f07b5f}");
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\?\\DISPLAY#DEL41A8#1#{e6f07b5f}");
  EXPECT_EQ(GlassesGeneration(), generation);

  // Two arrivals one second apart: one launch, 1.5 s after the second.
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  EXPECT_TRUE(logs.contains("[] [info] Vidor display connected (gen=" + std::to_string(generation + 1) +
                            "), scheduling auto-launch check in 1500ms"));
  settle(1s);
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  settle(500ms);
  EXPECT_TRUE(logs.waitFor("[] [debug] MaybeAutoLaunchVirelith: newer VIdor event occurred, skipping"));
  EXPECT_EQ(clientStarts(), 0u);
  settle(999ms);
  EXPECT_EQ(clientStarts(), 0u);
  settle(1ms);
  ASSERT_TRUE(logs.waitFor("[] [info] MaybeAutoLaunchVirelith: launching Virelith with -autorun")) << logs.dump();
  ASSERT_TRUE(WaitUntil([&] { return clientStarts() == 1; }));
  for (const auto& l : Processes::launches())
    if (l.commandLine == u"\"C:\\P\\Virelith.exe\" \"-autorun\"") started_.push_back(l.pid);

  // The client runs: a further arrival finds it healthy.
  ASSERT_TRUE(WaitUntil([] { return FindVirelithProcess().th32ProcessID != 0; }));
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  settle(1500ms);
  EXPECT_TRUE(logs.waitFor("[] [info] MaybeAutoLaunchVirelith: Virelith already running (healthy), skipping"));

  // While it quits after an unplug, the arrival is deferred; a removal drops it again.
  auto checker = std::make_shared<VirelithChecker>(false);
  SetCurrentChecker(checker);
  checker->SetPendingCleanClose("1", "GlassesDisconnected");
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  settle(1500ms);
  ASSERT_TRUE(logs.waitForSubstring("Virelith is quitting (trigger=GlassesDisconnected), deferring auto-launch"));
  EXPECT_TRUE(WaitUntil([&] { return checker->pendingAutoLaunch.load(); }));
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, glasses);
  EXPECT_FALSE(checker->pendingAutoLaunch);
  EXPECT_TRUE(logs.containsSubstring("[info] Vidor display disconnected (gen="));
  // Any other trigger: the event is the virtual display's re-enumeration.
  checker->SetPendingCleanClose("1", "Suspend");
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  settle(1500ms);
  EXPECT_TRUE(logs.waitForSubstring("Virelith is quitting (trigger='Suspend'); connect event is VDD-teardown"));
  EXPECT_EQ(clientStarts(), 1u);

  // Arrival then removal within 1.5 s: no launch.
  Kill(started_.back());
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, glasses);
  settle(700ms);
  deliver(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, glasses);
  settle(800ms);
  EXPECT_EQ(clientStarts(), 1u);

  logs.clear();
  deliver(static_cast<w32::CM_NOTIFY_ACTION>(8), glasses);
  deliver(static_cast<w32::CM_NOTIFY_ACTION>(3), glasses);
  EXPECT_TRUE(logs.contains("[] [info] [DeviceNotificationCallback] Unsupported action 8"));
  EXPECT_TRUE(logs.contains("[] [warning] [DeviceNotificationCallback] Unknown action 3"));
}

TEST_F(Shell, TheExecutorRunsATaskOnceAfterItsDelayAndNothingAfterShutdown) {
  testsupport::LogCapture logs;
  auto executor = std::make_unique<Executor>();
  std::atomic<int> runs{0};
  executor->postDelayed([&] { ++runs; });
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(1499ms);
  EXPECT_EQ(runs, 0);
  Clock::advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));

  executor->postDelayed([&] { ++runs; });
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
  executor->Shutdown();
  EXPECT_TRUE(logs.contains("[] [info] task cancelled or skipped, reason: Operation canceled")) << logs.dump();
  executor->postDelayed([&] { ++runs; });
  EXPECT_TRUE(logs.contains("[] [warning] Executor is shutting down, ignoring scheduled task"));
  executor.reset();
  EXPECT_EQ(runs, 1);
}

TEST_F(Shell, TheDispatcherOnlyStartsUnderTheServiceManager) {
  const char* args[] = {"Vigilor", "Install", nullptr};
  EXPECT_EQ(VigilorMain(2, const_cast<char**>(args)), 2);
  const char* dash[] = {"Vigilor", "-install", nullptr};
  EXPECT_EQ(VigilorMain(2, const_cast<char**>(dash)), 2);
  const std::string log = ReadNative(w32::NativePath(std::u16string(kLogFolder) + u"\\vigilor.log"));
  EXPECT_NE(log.find("[Vigilor] [error] Service failed to start: 1063"), std::string::npos) << log;
  EXPECT_NE(log.find("[Vigilor] [info] Starting service"), std::string::npos);
}

TEST_F(Shell, TheLogFolderIsProtectedAndTheLogHoldsNoDebugLines) {
  // A folder that exists already is re-protected; its parent keeps inheriting.
  fs::create_directories(w32::NativePath(std::u16string(kLogFolder)));
  InitializeServiceLog();
  EXPECT_EQ(w32::ctl::Files::securityOf(kLogFolder), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
  EXPECT_EQ(w32::ctl::Files::securityOf(u"C:\\ProgramData\\Quorvane"), "");
  spdlog::debug("a debug line");
  spdlog::info("an info line");
  const fs::path log = w32::NativePath(std::u16string(kLogFolder) + u"\\vigilor.log");
  const std::string text = ReadNative(log);
  EXPECT_NE(text.find("[Vigilor] [info] an info line"), std::string::npos) << text;
  EXPECT_EQ(text.find("debug"), std::string::npos) << text;

  // Rotation at 5 MiB, three files kept.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) spdlog::info(big);
  EXPECT_LE(fs::file_size(log), 5242880u);
  for (auto name : {"vigilor.1.log", "vigilor.2.log", "vigilor.3.log"}) EXPECT_TRUE(fs::exists(log.parent_path() / name));
  EXPECT_FALSE(fs::exists(log.parent_path() / "vigilor.4.log"));
}

// A link planted in the log folder after start, where a rotation opens or renames a file.
TEST_F(Shell, ALinkPlantedAfterStartIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool currentIsLink;    // vigilor.log replaced by a link while the service writes it
    bool rotationBlocked;  // vigilor.3.log a folder the rotation cannot replace
  };
  const auto saved = spdlog::default_logger();
  for (const Case c : {Case{"the next rotated file", false, false}, Case{"the current file", true, false},
                       Case{"the current file, rotation blocked", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = w32::NativePath(std::u16string(kLogFolder));
    fs::remove_all(folder);
    fs::create_directories(folder);
    InitializeServiceLog();
    spdlog::info("before the link");
    const fs::path target = root_.path() / "elsewhere.txt";
    std::ofstream(target, std::ios::trunc) << "keep";
    const fs::path link = folder / (c.currentIsLink ? "vigilor.log" : "vigilor.1.log");
    fs::remove(link);
    fs::create_symlink(target, link);
    if (c.rotationBlocked) {
      std::ofstream(folder / "vigilor.2.log") << "old";
      fs::create_directories(folder / "vigilor.3.log");
      std::ofstream(folder / "vigilor.3.log" / "inside") << "x";
    }
    // Two rotations' worth of lines.
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 12; ++i) spdlog::info(big);
    spdlog::info("after the rotation");
    spdlog::default_logger()->flush();
    const std::string kept = ReadNative(target);
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept.substr(0, 64), "keep");
    if (!c.rotationBlocked) {
      // Rotation moved the link aside and the log goes on in a file of its own.
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder / "vigilor.log")));
      EXPECT_NE(ReadNative(folder / "vigilor.log").find("after the rotation"), std::string::npos);
    }
  }
  spdlog::set_default_logger(saved);
}

TEST_F(Shell, ALogFileThatIsALinkIsNotFollowed) {
  const fs::path folder = w32::NativePath(std::u16string(kLogFolder));
  fs::create_directories(folder);
  const fs::path target = root_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder / "vigilor.log");
  InitializeServiceLog();
  spdlog::info("must not land in the target");
  spdlog::default_logger()->flush();
  EXPECT_EQ(ReadNative(target), "keep");
}

}  // namespace
}  // namespace vigilor::testing
