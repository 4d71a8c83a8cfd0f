// Platform calls that throw inside the cleanup's steps: the step logs its failure at error with its
// name, every later step still runs, and the run reports that a step failed.
#include <gtest/gtest.h>

#include "fixture.h"
#include "paneforge/desktop_state.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "w32/ctl/registry.h"
#include "w32/registry.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

namespace cd = w32::ctl::display;

class Failures : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    cd::Reset();
    cd::SeedLaptop();
    // Two restores late in the run, to see that it got there.
    w32::ctl::Registry::seed("HKCU", R"({"Control Panel\\Cursors": {"CursorBaseSize": {"REG_DWORD": 64},
        "CursorBaseSizeBackup": {"REG_DWORD": 128}},
        "Control Panel\\Desktop": {"RestorePreviousStateRecalcBehavior": {"REG_DWORD": 1}}})");
    std::ofstream(DataPath("restoreWindowsSettingState.json")) << "{\n    \"restoreWindowsSetting\": true\n}";
  }
  void TearDown() override {
    cd::Reset();
    Machine::TearDown();
  }
  static void Raise(const std::string& call, std::function<bool(const std::vector<std::string>&)> match = {}) {
    w32::ctl::Fault f{call, 0, std::move(match)};
    f.raise = true;
    w32::ctl::Inject::arm(f);
  }
  static w32::DWORD Value(const char16_t* key, const char16_t* name) {
    w32::DWORD v = 99, size = sizeof v;
    w32::RegGetValueW(w32::HKEY_CURRENT_USER, key, name, w32::RRF_RT_REG_DWORD, nullptr, &v, &size);
    return v;
  }
  // The steps after the throwing ones did their work.
  static void ExpectTheLaterRestoresRan(const testsupport::LogCapture& logs) {
    EXPECT_EQ(Value(u"Control Panel\\Cursors", u"CursorBaseSize"), 128u);
    EXPECT_EQ(Value(u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior"), 0u);
    EXPECT_TRUE(logs.contains("[] [info] Restore windows setting completed")) << logs.dump();
    EXPECT_TRUE(logs.contains("[] [info] [PERF] VirelithCleanup TOTAL -> started"));
    EXPECT_EQ(logs.countSubstring("[PERF] VirelithCleanup TOTAL -> completed in "), 1u);
  }
};

TEST_F(Failures, AThrowingProcessSnapshotFailsTheStepsThatTakeItAndTheRestRun) {
  const w32::DWORD client = Start("Virelith-Beta.exe");
  Raise("CreateToolhelp32Snapshot");
  testsupport::LogCapture logs;
  w32::PROCESSENTRY32W target{};
  target.th32ProcessID = client;
  EXPECT_FALSE(VirelithCleanup(target, false, true, false));
  // The client's own stop needs no snapshot.
  EXPECT_EQ(WaitExit(client), 9u);
  EXPECT_TRUE(logs.containsInOrder({"[] [error] Caught std::exception: injected fault in CreateToolhelp32Snapshot",
                                    "[] [error] Cleanup step KillSystemUIApps failed"}))
      << logs.dump();
  EXPECT_EQ(logs.countSubstring("Caught std::exception: injected fault in CreateToolhelp32Snapshot"), 5u);
  EXPECT_EQ(logs.countSubstring("[] [error] Cleanup step KillChildProcesses failed"), 1u);
  EXPECT_TRUE(logs.contains("[] [error] Cleanup step FindProductProcess failed"));
  // No client found: the touchpad restore runs as after a failed snapshot.
  EXPECT_TRUE(logs.contains("[] [info] Touchpad gesture restoration completed"));
  ExpectTheLaterRestoresRan(logs);
}

TEST_F(Failures, AThrowingPreSessionRestoreAndMonitorRemovalFailOnlyTheirSteps) {
  cd::SeedVirtualMonitor({.active = true});
  // A pre-session document and one window: the restore gets as far as deleting the document.
  const w32::DWORD app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  w32::ctl::SeededWindow window;
  window.className = u"AppWindowClass";
  window.title = u"Report";
  window.rect = {100, 100, 500, 400};
  w32::ctl::SeededWindows::seed(app, window);
  ASSERT_TRUE(paneforge::MakeDesktopState()->SavePreVirelithLayout());
  // The turn-off request's device, and the document's deletion, throw.
  Raise("CreateFileW", w32::ctl::ArgContains(0, "VirelithVirtualDisplay"));
  Raise("DeleteFileW", w32::ctl::ArgContains(0, "PreVirlithLayout.json"));
  testsupport::LogCapture logs;
  EXPECT_FALSE(VirelithCleanup(w32::PROCESSENTRY32W{}, true, false, false));
  w32::ctl::PseudoProcesses::end(app);
  EXPECT_TRUE(logs.containsInOrder({"[] [info] [PERF] TurnItOff -> started",
                                    "[] [error] Caught std::exception: injected fault in CreateFileW",
                                    "[] [error] Cleanup step FinalizeDisplays failed",
                                    "[] [info] [PERF] RestorePreVirelithLayout -> started",
                                    "[] [error] Caught std::exception: injected fault in DeleteFileW",
                                    "[] [error] Cleanup step RestorePreVirelithLayout failed",
                                    "[] [info] [PERF] ClearDumpFiles -> started"}))
      << logs.dump();
  EXPECT_TRUE(logs.containsSubstring("[] [info] DeleteJsonFile. file: "));
  EXPECT_EQ(logs.countSubstring("[] [error] Cleanup step "), 2u);
  ExpectTheLaterRestoresRan(logs);
}

TEST_F(Failures, ACleanRunSucceeds) {
  testsupport::LogCapture logs;
  EXPECT_TRUE(VirelithCleanup(w32::PROCESSENTRY32W{}, true, true, false)) << logs.dump();
  EXPECT_EQ(logs.countSubstring("[] [error] Cleanup step "), 0u);
  ExpectTheLaterRestoresRan(logs);
}

TEST_F(Failures, AFailedStepFailsTheRunWithExitCodeOne) {
  Raise("CreateToolhelp32Snapshot");
  const auto previous = spdlog::default_logger();
  const int code = ZelmorWardenMain(u"ZelmorWarden.exe -cleanClose -noWindowRestore");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(ToolLogHas("[error] Process lookup failed: injected fault in CreateToolhelp32Snapshot"));
  EXPECT_TRUE(ToolLogHas("[error] Cleanup step KillSystemUIApps failed"));
  EXPECT_TRUE(ToolLogHas("[info] Restore windows setting completed"));
  EXPECT_TRUE(ToolLogHas("[debug] WinMain [out]"));
}

}  // namespace
}  // namespace zelmor::testing
