// The cleanup tool as the machine runs it: the real watchdog service starts the client, the
// client is killed, and the watchdog runs the Linux build of ZelmorWarden by its Windows path as
// the console user. The tool tears the virtual monitor down (its driver answers on the control
// device from this process), ends a leftover helper by its image name, restores a setting from its
// state file and exits 0 within the watchdog's 30 s; then the watchdog deletes the virtual
// monitor's display keys. A client killed inside PFFinalize, after it reported its last stage,
// still gets the desktop back from the clean close's run. Every party is its own process on the
// scaled clock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fixture.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "paneforge/virtual_display.h"
#include "testsupport/service_machine.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/pipe.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/service.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/stub.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

namespace cd = w32::ctl::display;
using nlohmann::json;
using w32::ctl::Processes;
using w32::ctl::Services;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds guard = 60s) {
  return testsupport::Eventually(pred, guard);
}

class Watchdog : public testsupport::ServiceMachine {
 protected:
  void SetUp() override {
    ServiceMachine::SetUp();
    cd::Reset();
    cd::SeedLaptop();
    cd::SeedVirtualMonitor({.active = true});
  }
  void TearDown() override {
    w32::ctl::Devices::StopServing(u"VirelithVirtualDisplay");
    {
      std::lock_guard lk(m_);
      for (w32::HANDLE h : requesters_) w32::CloseHandle(h);
      requesters_.clear();
    }
    ServiceMachine::TearDown();
    cd::Reset();
  }

  // The machine of a session: the watchdog, the tool and the client's stand-in (following `script`)
  // installed, the virtual monitor's display keys beside another monitor's, the monitor's driver
  // answering on its control device from this process, and the watchdog started and listening.
  void StartSession(const json& script) {
    Link(BuildDir() / "bin" / "Vigilor", kService);
    Link(ToolBinary(), kTool);
    Link(BuildDir() / "tests" / "vigilor_peer", kClient);
    w32::sim::SharedJson("peer/script.json").Update([&](json& j) { j = script; });
    json registry;
    registry["SOFTWARE\\Quorvane\\Virelith"]["Path"]["REG_SZ"] = "C:\\Virelith";
    for (auto key : {"Configuration", "Connectivity"})
      for (auto sub : {"LNX00000_77", "DEL41A8_1"}) registry[std::string(kGraphics) + key + "\\" + sub]["x"]["REG_DWORD"] = 1;
    w32::ctl::Registry::seed("HKLM", registry.dump());
    fs::create_directories(data_);
    ASSERT_TRUE(w32::ctl::Devices::Serve(u"VirelithVirtualDisplay", [&](w32::DWORD code, const std::vector<std::uint8_t>&,
                                                                       std::uint32_t) {
      std::lock_guard lk(m_);
      requests_.emplace_back(code, w32::ctl::Devices::RequesterPid());
      // The requester's process, opened while it runs: its record (exit code included) lives while
      // a handle to it is open, as its process object does on Windows.
      if (w32::HANDLE h = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION | w32::SYNCHRONIZE, w32::FALSE,
                                           requests_.back().second))
        requesters_.push_back(h);
      if (code == paneforge::vdd::IOCTL_DISABLE_MONITOR) cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
      return w32::ctl::DeviceReply{};
    }));
    ASSERT_EQ(RunVigilor(u"install"), 0u);
    ASSERT_EQ(Services::start(u"Vigilor"), 0u);
    started_.push_back(Services::service(u"Vigilor").value("pid", 0u));
    ASSERT_TRUE(Services::waitForState(u"Vigilor", w32::SERVICE_RUNNING, 30s));
    ASSERT_TRUE(WaitUntil([] { return !w32::ctl::Pipes::instance(u"\\\\.\\pipe\\Vigilor").is_null(); }));
  }

  // The glasses arrive and the client starts; once the watchdog watches it, its id.
  w32::DWORD StartClient() {
    cd::SeedGlasses("MRG4100");
    w32::DWORD client = 0;
    EXPECT_TRUE(WaitUntil([&] {
      const fs::path dir = w32::sim::Root() / "peer";
      if (!fs::exists(dir)) return false;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string stem = e.path().stem().string();
        if (e.path().extension() != ".json" || stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos)
          continue;
        client = static_cast<w32::DWORD>(std::stoul(stem));
        return true;
      }
      return false;
    }));
    started_.push_back(client);
    EXPECT_TRUE(WaitUntil([&] { return Has(VigilorLog(), "Target application started (PID " + std::to_string(client) + ")"); }));
    return client;
  }
  static void Kill(w32::DWORD pid) {
    if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, pid)) {
      w32::TerminateProcess(h, 9);
      w32::CloseHandle(h);
    }
  }

  // Once the tool has run, the watchdog deletes the monitor's keys: then the one request to the
  // driver, the tool's turn-off, gives the tool's id.
  w32::DWORD WaitForTheCleanup() {
    EXPECT_TRUE(WaitUntil([] { return !KeyExists(std::string(kGraphics) + "Connectivity\\LNX00000_77"); })) << Logs();
    EXPECT_FALSE(KeyExists(std::string(kGraphics) + "Configuration\\LNX00000_77"));
    EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Configuration\\DEL41A8_1"));
    std::lock_guard lk(m_);
    EXPECT_EQ(requests_.size(), 1u) << Logs();
    if (requests_.empty()) return 0;
    EXPECT_EQ(requests_[0].first, paneforge::vdd::IOCTL_DISABLE_MONITOR);
    // The tool exited 0.
    if (!requesters_.empty()) {
      w32::DWORD code = 99;
      EXPECT_TRUE(w32::GetExitCodeProcess(requesters_[0], &code));
      EXPECT_EQ(code, 0u);
    }
    return requests_[0].second;
  }
  // The tool ran as the console user with the watchdog's command line, and the virtual monitor is
  // gone for every process.
  void ExpectTheToolRan(w32::DWORD tool, w32::DWORD client, const std::string& flags) {
    const auto record = Processes::record(tool);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("commandLine", ""), "\"C:\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe\" \"-pid\" \"" +
                                                    std::to_string(client) + "\"" + flags);
    EXPECT_EQ(Processes::token(tool).user, w32::sim::kDefaultUserSid);
    EXPECT_FALSE(Has(VigilorLog(), "did not exit in")) << VigilorLog();
    EXPECT_FALSE(cd::IsActive(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget));
    EXPECT_FALSE(IsVirtualDisplayConnected());
    EXPECT_TRUE(Has(ToolLog(), "[ZelmorLog] [debug] WinMain [out]"));
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static std::string VigilorLog() {
    return Read(w32::NativePath(std::u16string(u"C:\\ProgramData\\Quorvane\\Vigilor\\vigilor.log")));
  }
  std::string ToolLog() const { return Read(data_ / "zelmorWarden.log"); }
  std::string Logs() const { return VigilorLog() + "\n----\n" + ToolLog(); }

  const fs::path data_ = w32::NativePath(paneforge::GetDataFolder());
  std::mutex m_;
  std::vector<std::pair<w32::DWORD, w32::DWORD>> requests_;  // code, requester
  std::vector<w32::HANDLE> requesters_;
};

TEST_F(Watchdog, AfterTheClientIsKilledTheWatchdogRunsTheToolWhichRestoresTheDesktop) {
  w32::ctl::Stub::install(u"C:\\Virelith\\VirelithDesktopApp.exe", {{"neverExit", true}});
  // The session switched the window-restore setting off and kept its old state.
  w32::ctl::Registry::seed("HKCU", R"({"Control Panel\\Desktop": {"RestorePreviousStateRecalcBehavior": {"REG_DWORD": 1}}})");
  fs::create_directories(data_);
  std::ofstream(data_ / "restoreWindowsSettingState.json") << "{\n    \"restoreWindowsSetting\": true\n}";
  StartSession({{"commands", json::array()}, {"then", "stay"}});
  ASSERT_FALSE(HasFailure());
  const w32::DWORD client = StartClient();
  // A helper of its session, running as the console user.
  const w32::DWORD helper = Launch(u"C:\\Virelith\\VirelithDesktopApp.exe");
  Processes::setToken(helper, w32::ctl::Token{});

  // The client is killed: the tool runs, then the monitor's keys go.
  Kill(client);
  const w32::DWORD tool = WaitForTheCleanup();
  ASSERT_NE(tool, 0u);
  ExpectTheToolRan(tool, client, "");

  // The helper ended by name, the setting restored from its file.
  if (auto h = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION | w32::SYNCHRONIZE, w32::FALSE, helper)) {
    w32::WaitForSingleObject(h, 10000);
    w32::DWORD code = 0;
    w32::GetExitCodeProcess(h, &code);
    EXPECT_EQ(code, 9u);
    w32::CloseHandle(h);
  }
  w32::DWORD recalc = 99, size = sizeof recalc;
  w32::RegGetValueW(w32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior",
                    w32::RRF_RT_REG_DWORD, nullptr, &recalc, &size);
  EXPECT_EQ(recalc, 0u);
  EXPECT_FALSE(fs::exists(data_ / "restoreWindowsSettingState.json"));
  EXPECT_TRUE(Has(ToolLog(), "[ZelmorLog] [info] KillProcess. processName: VirelithDesktopApp.exe")) << ToolLog();
}

// The client reports its close up to "PF_FINALIZE" and is killed inside PFFinalize before its
// teardown detached the virtual monitor: the watchdog counts a clean close, and the tool, finding
// the monitor still on the desktop and arranging still off, takes the monitor down and switches
// arranging back on.
TEST_F(Watchdog, AClientKilledInsidePFFinalizeStillGetsTheDesktopBack) {
  json commands = json::array({{{"name", "ClosingVirelith"}, {"data", "GlassesDisconnected"}},
                               {{"name", "ShutdownStarting"}, {"data", "GlassesDisconnected"}}});
  for (const char* stage : {"PRE_QUIT", "XR_CLEANUP", "APP_QUIT", "PF_TEARDOWN", "PF_FINALIZE"})
    commands.push_back({{"name", "ShutdownProgress"}, {"data", stage}});
  StartSession({{"commands", commands}, {"go", true}, {"then", "stay"}});
  ASSERT_FALSE(HasFailure());
  w32::ctl::Shell::seedDesktopDefaults();
  const w32::DWORD client = StartClient();
  // The session's monitor is on the desktop with arranging off.
  paneforge::SnapWindows(false);
  ASSERT_TRUE(IsVirtualDisplayActive());
  std::ofstream(w32::sim::Root() / "peer" / (std::to_string(client) + ".go")) << "go";
  ASSERT_TRUE(WaitUntil([] { return Has(VigilorLog(), "ShutdownProgress: stage=PF_FINALIZE (previous=PF_TEARDOWN)"); }))
      << VigilorLog();
  Kill(client);

  const w32::DWORD tool = WaitForTheCleanup();
  ASSERT_NE(tool, 0u);
  // No settings file: the glasses' close brings the windows back minimized.
  ExpectTheToolRan(tool, client, " \"-cleanClose\" \"-minimizeAll\"");
  // The client's exit ends its close, unless the stage stalled first on a slow machine: either
  // way the last stage makes it a clean close.
  EXPECT_TRUE(Has(VigilorLog(), "Staged shutdown completed (lastStage=PF_FINALIZE, vdDone=true, minimizeAll=true)") ||
              Has(VigilorLog(), "Shutdown stage 'PF_FINALIZE' stalled"))
      << VigilorLog();
  const std::string log = ToolLog();
  EXPECT_TRUE(Has(log, "[ZelmorLog] [info] Clean close but PFFinalize did not finish the VD teardown (VD in active paths: "
                       "true, VD connected: true, window arranging off: true); running FinalizeDisplays"))
      << log;
  EXPECT_FALSE(Has(log, "Skipping FinalizeDisplays"));
  EXPECT_FALSE(IsWindowArrangingOff());
}

}  // namespace
}  // namespace zelmor::testing
