// ZelmorWarden as its own process, from a command line, on the scaled clock: its log, exit codes,
// modes and the order of its steps.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "fixture.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/registry.h"

namespace zelmor::testing {
namespace {

namespace cd = w32::ctl::display;

class Run : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    cd::Reset();
    cd::SeedLaptop();
  }
  void TearDown() override {
    cd::Reset();
    Machine::TearDown();
  }
  static void SeedCursor(std::optional<int> size, std::optional<int> backup) {
    std::string values;
    if (size) values += "\"CursorBaseSize\": {\"REG_DWORD\": " + std::to_string(*size) + "}";
    if (backup) values += std::string(values.empty() ? "" : ", ") + "\"CursorBaseSizeBackup\": {\"REG_DWORD\": " +
                          std::to_string(*backup) + "}";
    w32::ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Cursors\": {" + values + "}}");
  }
  static std::optional<w32::DWORD> Cursor(const char16_t* name) {
    w32::DWORD v = 0, size = sizeof v;
    if (w32::RegGetValueW(w32::HKEY_CURRENT_USER, u"Control Panel\\Cursors", name, w32::RRF_RT_REG_DWORD, nullptr, &v,
                          &size) != 0)
      return std::nullopt;
    return v;
  }
  // The "[PERF] … -> started" labels of the log, in order.
  static std::vector<std::string> Started() {
    std::vector<std::string> out;
    const std::string head = "[info] [PERF] ", tail = " -> started";
    for (const auto& l : ToolLog())
      if (l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() && l.ends_with(tail))
        out.push_back(l.substr(head.size(), l.size() - head.size() - tail.size()));
    return out;
  }
};

TEST_F(Run, AFullRunStopsTheClientAndRunsEveryStepInOrder) {
  const w32::DWORD client = Start("Virelith-Beta.exe");
  SeedCursor(64, 128);
  // The virtual monitor is active; its driver answers on the device socket, from this process.
  cd::SeedVirtualMonitor({.active = true});
  std::mutex m;
  std::vector<std::pair<w32::DWORD, w32::DWORD>> requests;  // code, requester
  ASSERT_TRUE(w32::ctl::Devices::Serve(u"VirelithVirtualDisplay", [&](w32::DWORD code, const std::vector<std::uint8_t>& in,
                                                                     std::uint32_t) {
    std::lock_guard lk(m);
    requests.emplace_back(code, in.empty() ? w32::ctl::Devices::RequesterPid() : 0);
    if (code == paneforge::vdd::IOCTL_DISABLE_MONITOR) cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
    return w32::ctl::DeviceReply{};
  }));
  EXPECT_EQ(RunTool(u"-pid " + paneforge::Utf8ToWide(std::to_string(client))), 0u);
  EXPECT_EQ(WaitExit(client), 9u);

  const auto log = ToolLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "[error] setting log level to 1");
  EXPECT_EQ(log[1], "[info] Log initialized");
  EXPECT_TRUE(ToolLogHas("[info] Clean close: false, minimizeAll: false"));
  EXPECT_TRUE(ToolLogHas("[debug] WinMain [out]"));
  // The async tasks' scopes interleave; the main thread's come in this order.
  std::vector<std::string> main;
  for (const auto& s : Started())
    if (s.find("(async)") == std::string::npos) main.push_back(s);
  EXPECT_EQ(main, (std::vector<std::string>{"VirelithCleanup TOTAL", "KillVirelithProcess", "ReleaseStickyKeys",
                                            "KillSystemUIApps", "KillChildProcesses", "ResetCursorSize",
                                            "FinalizeDisplays", "Unvirelithify", "VD detach poll", "TurnItOff",
                                            "RestorePreVirelithLayout", "WaitForMonitorTopologyToSettle",
                                            "WindowsStateRestorer::RestorePreVirelithLayout", "ClearDumpFiles", "WaitBrightnessFuture", "WaitWindowsSettingFuture",
                                            "WaitTouchpadFuture"}));
  for (const char* task : {"BrightnessRestore (async)", "WindowsSettingRestore (async)"})
    EXPECT_EQ(ToolLogCount(std::string("[PERF] ") + task + " -> completed in "), 1u) << task;
  // Termination is asynchronous: on a busy machine the killed client may still be ending when the
  // tool looks for a new session, and then it counts as one.
  const bool touchpadSkipped = ToolLogHas("[info] Skipping touchpad gesture restore — new Virelith process detected (PID " +
                                          std::to_string(client) + ")");
  EXPECT_EQ(ToolLogCount("[PERF] TouchpadGestureRestore (async) -> completed in "), touchpadSkipped ? 0u : 1u);
  EXPECT_TRUE(ToolLogHas("[info] done terminating process, res = true"));
  EXPECT_TRUE(ToolLogHas("[info] RestorePreVirelithLayout. minimizeAll = true"));  // not a clean close
  EXPECT_TRUE(ToolLogHas("[error] Failed to load pre-Virelith layout from JSON file"));
  // The user's cursor size is back and its backup gone.
  EXPECT_EQ(Cursor(u"CursorBaseSize"), 128u);
  EXPECT_FALSE(Cursor(u"CursorBaseSizeBackup"));
  // No raw path of the data folder in the log.
  EXPECT_EQ(ToolLogCount("Quorvane"), 0u);
  // The tool deactivated the monitor's path and sent the turn-off request itself.
  w32::ctl::Devices::StopServing(u"VirelithVirtualDisplay");
  EXPECT_FALSE(cd::IsActive(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget));
  std::lock_guard lk(m);
  EXPECT_EQ(requests, (std::vector<std::pair<w32::DWORD, w32::DWORD>>{{paneforge::vdd::IOCTL_DISABLE_MONITOR, toolPid_}}));
}

TEST_F(Run, AUnityEditorTargetAndAForeignPidAreNotStopped) {
  const w32::DWORD editor = Start("Virelith-Unity.exe");
  EXPECT_EQ(RunTool(u"-pid " + paneforge::Utf8ToWide(std::to_string(editor)) + u" -cleanClose -noWindowRestore"), 0u);
  EXPECT_EQ(ExitCodeOf(editor), w32::STILL_ACTIVE);
  EXPECT_EQ(ToolLogCount("[debug] Virelith path is empty or exe is Unity editor, not killing it. Path: HASHED:0x"), 1u);
  EXPECT_TRUE(ToolLogHas(
      "[info] Skipping FinalizeDisplays on clean close (PFFinalize already handled VD teardown)"));
  Kill(editor);

  const w32::DWORD notepad = Start("notepad.exe");
  EXPECT_EQ(RunTool(u"-pid " + paneforge::Utf8ToWide(std::to_string(notepad)) + u" -cleanClose -noWindowRestore"), 0u);
  EXPECT_EQ(ExitCodeOf(notepad), w32::STILL_ACTIVE);
  EXPECT_TRUE(ToolLogHas("[warning] Process with pid " + std::to_string(notepad) + " is not Virelith, not killing it"));
  EXPECT_EQ(ToolLogCount("KillVirelithProcess"), 0u);
}

TEST_F(Run, RefreshRateModeIsRefusedWhileTheClientRuns) {
  const auto glasses = cd::SeedGlasses("MRG4100", true, {1920, 1080, 90});
  const w32::DWORD client = Start("Virelith.exe");
  EXPECT_EQ(RunTool(u"-toggleRefreshRate"), 1u);
  EXPECT_TRUE(ToolLogHas("[error] Zelmor was called with toggleRefreshRate flag, but virelith is running. ignoring!"));
  EXPECT_EQ(cd::CurrentModeOf(glasses.adapter, glasses.targetId)->hz, 90u);
  Kill(client);

  EXPECT_EQ(RunTool(u"-toggleRefreshRate -cleanClose"), 0u);
  EXPECT_EQ(cd::CurrentModeOf(glasses.adapter, glasses.targetId)->hz, 60u);
  EXPECT_EQ(ToolLogCount("VirelithCleanup"), 0u);
  EXPECT_TRUE(ToolLogHas("[debug] WinMain [out]"));
}

TEST_F(Run, ScaleCursorModeOnlySetsTheSessionSize) {
  SeedCursor(48, std::nullopt);
  EXPECT_EQ(RunTool(u"-scaleCursor -cleanClose"), 0u);
  EXPECT_EQ(Cursor(u"CursorBaseSize"), 64u);
  EXPECT_EQ(Cursor(u"CursorBaseSizeBackup"), 48u);
  EXPECT_EQ(ToolLogCount("VirelithCleanup"), 0u);
  // A second time keeps the first backup.
  EXPECT_EQ(RunTool(u"-scaleCursor"), 0u);
  EXPECT_EQ(Cursor(u"CursorBaseSizeBackup"), 48u);
}

}  // namespace
}  // namespace zelmor::testing
