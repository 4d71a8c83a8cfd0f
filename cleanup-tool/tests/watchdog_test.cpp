// The cleanup tool as the machine runs it: the real watchdog service starts the client, the
// client is killed, and the watchdog runs the Linux build of ZelmorWarden by its Windows path as
// the console user. The tool tears the virtual monitor down (its driver answers on the control
// device from this process), ends a leftover helper by its image name, restores a setting from its
// state file and exits 0 within the watchdog's 30 s; then the watchdog deletes the virtual
// monitor's display keys. Every party is its own process on the scaled clock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fixture.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "testsupport/service_machine.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/pipe.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/service.h"
#include "w32/ctl/stub.h"
#include "w32/process.h"
#include "w32/registry.h"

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
    ServiceMachine::TearDown();
    cd::Reset();
  }
  // A leftover helper of the session, running as the console user.
  w32::DWORD StartLeftover(const std::u16string& path) {
    const w32::DWORD pid = Launch(path);
    Processes::setToken(pid, w32::ctl::Token{});
    return pid;
  }
};

TEST_F(Watchdog, AfterTheClientIsKilledTheWatchdogRunsTheToolWhichRestoresTheDesktop) {
  Link(BuildDir() / "bin" / "Vigilor", kService);
  Link(ToolBinary(), kTool);
  Link(BuildDir() / "tests" / "vigilor_peer", kClient);
  w32::ctl::Stub::install(u"C:\\Virelith\\VirelithDesktopApp.exe", {{"neverExit", true}});
  w32::sim::SharedJson("peer/script.json").Update([](json& j) { j = {{"commands", json::array()}, {"then", "stay"}}; });
  json registry;
  registry["SOFTWARE\\Quorvane\\Virelith"]["Path"]["REG_SZ"] = "C:\\Virelith";
  for (auto key : {"Configuration", "Connectivity"})
    for (auto sub : {"LNX00000_77", "DEL41A8_1"}) registry[std::string(kGraphics) + key + "\\" + sub]["x"]["REG_DWORD"] = 1;
  w32::ctl::Registry::seed("HKLM", registry.dump());
  // The session switched the window-restore setting off and kept its old state.
  w32::ctl::Registry::seed("HKCU", R"({"Control Panel\\Desktop": {"RestorePreviousStateRecalcBehavior": {"REG_DWORD": 1}}})");
  const fs::path data = w32::NativePath(paneforge::GetDataFolder());
  fs::create_directories(data);
  std::ofstream(data / "restoreWindowsSettingState.json") << "{\n    \"restoreWindowsSetting\": true\n}";

  std::mutex m;
  std::vector<std::pair<w32::DWORD, w32::DWORD>> requests;  // code, requester
  // The requester's process, opened while it runs: its record (exit code included) lives while a
  // handle to it is open, as its process object does on Windows.
  std::vector<w32::HANDLE> requesters;
  ASSERT_TRUE(w32::ctl::Devices::Serve(u"VirelithVirtualDisplay", [&](w32::DWORD code, const std::vector<std::uint8_t>&,
                                                                     std::uint32_t) {
    std::lock_guard lk(m);
    requests.emplace_back(code, w32::ctl::Devices::RequesterPid());
    if (w32::HANDLE h = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION | w32::SYNCHRONIZE, w32::FALSE,
                                         requests.back().second))
      requesters.push_back(h);
    if (code == paneforge::vdd::IOCTL_DISABLE_MONITOR) cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
    return w32::ctl::DeviceReply{};
  }));

  ASSERT_EQ(RunVigilor(u"install"), 0u);
  ASSERT_EQ(Services::start(u"Vigilor"), 0u);
  started_.push_back(Services::service(u"Vigilor").value("pid", 0u));
  ASSERT_TRUE(Services::waitForState(u"Vigilor", w32::SERVICE_RUNNING, 30s));
  ASSERT_TRUE(WaitUntil([] { return !w32::ctl::Pipes::instance(u"\\\\.\\pipe\\Vigilor").is_null(); }));

  // The glasses arrive and the client starts; a helper of its session is still running.
  cd::SeedGlasses("MRG4100");
  w32::DWORD client = 0;
  ASSERT_TRUE(WaitUntil([&] {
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
  const w32::DWORD helper = StartLeftover(u"C:\\Virelith\\VirelithDesktopApp.exe");

  // Once the watchdog watches it, the client is killed: the tool runs, then the monitor's keys go.
  const fs::path vigilorLogPath = w32::NativePath(std::u16string(u"C:\\ProgramData\\Quorvane\\Vigilor\\vigilor.log"));
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(vigilorLogPath);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("Target application started (PID " + std::to_string(client) + ")") != std::string::npos;
  }));
  if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, client)) {
    w32::TerminateProcess(h, 9);
    w32::CloseHandle(h);
  }
  auto logs = [&] {
    std::ifstream v(vigilorLogPath);
    std::ifstream t(data / "zelmorWarden.log");
    return std::string((std::istreambuf_iterator<char>(v)), {}) + "\n----\n" + std::string((std::istreambuf_iterator<char>(t)), {});
  };
  ASSERT_TRUE(WaitUntil([] { return !KeyExists(std::string(kGraphics) + "Connectivity\\LNX00000_77"); })) << logs();
  EXPECT_FALSE(KeyExists(std::string(kGraphics) + "Configuration\\LNX00000_77"));
  EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Configuration\\DEL41A8_1"));

  // The tool ran as the console user with the watchdog's command line, and exited 0 in time.
  w32::DWORD tool = 0;
  {
    std::lock_guard lk(m);
    ASSERT_EQ(requests.size(), 1u) << logs();
    EXPECT_EQ(requests[0].first, paneforge::vdd::IOCTL_DISABLE_MONITOR);
    tool = requests[0].second;
  }
  const auto record = Processes::record(tool);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->value("commandLine", ""), "\"C:\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe\" \"-pid\" \"" +
                                                  std::to_string(client) + "\"");
  EXPECT_EQ(Processes::token(tool).user, w32::sim::kDefaultUserSid);
  EXPECT_EQ(record->value("exitCode", 99u), 0u);
  {
    std::lock_guard lk(m);
    ASSERT_EQ(requesters.size(), 1u);
    w32::DWORD code = 99;
    EXPECT_TRUE(w32::GetExitCodeProcess(requesters[0], &code));
    EXPECT_EQ(code, 0u);
    for (w32::HANDLE h : requesters) w32::CloseHandle(h);
    requesters.clear();
  }
  std::ifstream vigilorLog(vigilorLogPath);
  const std::string vlog((std::istreambuf_iterator<char>(vigilorLog)), {});
  EXPECT_EQ(vlog.find("did not exit in"), std::string::npos) << vlog;

  // The desktop: the virtual monitor is gone for every process, the helper ended by name, the
  // setting restored from its file.
  EXPECT_FALSE(cd::IsActive(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget));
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
  EXPECT_FALSE(fs::exists(data / "restoreWindowsSettingState.json"));
  std::ifstream toolLog(data / "zelmorWarden.log");
  const std::string tlog((std::istreambuf_iterator<char>(toolLog)), {});
  EXPECT_NE(tlog.find("[ZelmorLog] [info] KillProcess. processName: VirelithDesktopApp.exe"), std::string::npos) << tlog;
  EXPECT_NE(tlog.find("[ZelmorLog] [debug] WinMain [out]"), std::string::npos);
}

}  // namespace
}  // namespace zelmor::testing
