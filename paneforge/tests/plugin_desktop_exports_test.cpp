// The desktop-state exports: brightness, the layout helper and documents, the layout dump's
// switches, and the scale change that resumes the dump 1.5 s later (manual clock).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "desktop_state/brightness_manager.h"
#include "desktop_state/windows_state_restorer.h"
#include "export_engine.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/sync.h"
#include "desktop_state/window_layout_manager.h"
#include "windows/window_manager.h"

namespace pf = paneforge;
namespace cd = w32::ctl::display;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char16_t* kProduct = u"C:\\Program Files\\Virelith\\Virelith.exe";

fs::path Native(const std::u16string& p) { return fs::path(w32::NativePath(p)); }


class DesktopExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
  static void TearDownTestSuite() { w32::ctl::Clock::real(); }
  void SetUp() override {
    cd::Reset();
    panel = cd::SeedLaptop();
    parts.vd->configured = true;
    parts.vd->rect = {0, 0, 2880, 1800};
    fs::create_directories(Native(pf::GetDataFolder()));
    spdlog::set_level(spdlog::level::debug);
  }
  void TearDown() override {
    PFFinalize();
    pf::SetComponentFactory(pf::ProductComponents());
    w32::ctl::Inject::clear();
    cd::Reset();
    for (const auto& l : w32::ctl::Processes::launches()) {
      if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, l.pid)) {
        w32::TerminateProcess(h, 9);
        w32::CloseHandle(h);
      }
    }
  }
  void Start(std::optional<std::u16string> product = std::nullopt) {
    auto f = exporttest::Factory(parts);
    f.findProductExecutablePath = [product] { return product; };
    pf::SetComponentFactory(f);
    PaneforgeParams p = exporttest::LightParams();
    p.initWindowManager = true;
    ASSERT_TRUE(PFInitialize("", &p));
  }
  pf::WindowLayoutComponent& Layout() {
    auto engine = pf::AcquireEngine();
    return *std::dynamic_pointer_cast<pf::WindowManager>(engine->GetWindowManager())->LayoutManager();
  }

  testsupport::ScopedSimRoot root;
  exporttest::EngineParts parts;
  cd::Seeded panel;
};

TEST_F(DesktopExports, TheScaleChangeResumesTheLayoutDumpOneAndAHalfSecondsLater) {
  testsupport::LogCapture before;
  PFSetVDDpiAsync(150, true);
  EXPECT_TRUE(before.containsInOrder({"[] [info] PFSetVDDpiAsync: 150 resumeLayoutDumpAfter=true",
                                      "[] [warning] [PFSetVDDpiAsync] paneforgeInstance is not initialized"}));
  Start();
  PFSuppressLayoutDump(true);
  ASSERT_TRUE(Layout().SuppressDump());
  testsupport::LogCapture logs;
  PFSetVDDpiAsync(150, true);
  ASSERT_TRUE(logs.waitFor("[] [info] PFSetVDDpiAsync: SetScale returned true, VD DPI is now 150"));
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters());
  w32::ctl::Clock::advance(1499ms);
  EXPECT_TRUE(Layout().SuppressDump());
  w32::ctl::Clock::advance(1ms);
  ASSERT_TRUE(testsupport::Eventually([] { return pf::detached::Running() == 0; }));
  EXPECT_FALSE(Layout().SuppressDump());
  EXPECT_EQ(parts.vd->scale.load(), 150u);
}

TEST_F(DesktopExports, WithoutTheResumeFlagTheDumpStaysAsItWas) {
  Start();
  PFSuppressLayoutDump(true);
  testsupport::LogCapture logs;
  PFSetVDDpiAsync(125, false);
  ASSERT_TRUE(logs.waitFor("[] [info] PFSetVDDpiAsync: SetScale returned true, VD DPI is now 125"));
  ASSERT_TRUE(testsupport::Eventually([] { return pf::detached::Running() == 0; }));
  EXPECT_TRUE(Layout().SuppressDump());
}

TEST_F(DesktopExports, AScaleWorkerWaitingAtTeardownIsCancelledAndLeavesTheEngineAlone) {
  Start();
  PFSuppressLayoutDump(true);
  testsupport::LogCapture logs;
  PFSetVDDpiAsync(150, true);
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters());
  PFFinalize();
  EXPECT_EQ(pf::detached::Running(), 0u);
  EXPECT_FALSE(logs.containsSubstring("exception setting DPI"));
}

TEST_F(DesktopExports, TheLayoutHelperNeedsAProductPathAndReportsAHang) {
  testsupport::LogCapture logs;
  EXPECT_FALSE(PFSaveLayoutState());  // no engine: as without a product path
  Start();
  EXPECT_FALSE(PFSaveLayoutState());
  EXPECT_FALSE(PFSRestoreLayoutState());
  EXPECT_EQ(logs.count("[] [error] PFSaveLayoutState: virelithPath is not set"), 2u);
  EXPECT_EQ(logs.count("[] [error] PFSRestoreLayoutState: virelithPath is not set"), 1u);
  PFFinalize();

  ASSERT_TRUE(fs::exists(w32::ctl::Stub::binary())) << w32::ctl::Stub::binary();
  w32::ctl::Stub::install(u"C:\\Program Files\\Virelith\\Virelith_Data\\StreamingAssets\\WindowRestore.exe", {{"neverExit", true}});
  Start(kProduct);
  bool saved = true;
  std::thread client([&] { saved = PFSaveLayoutState(); });
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters());
  w32::ctl::Clock::advance(10s);
  client.join();
  EXPECT_FALSE(saved);
  EXPECT_TRUE(logs.contains("[] [debug] Save layout failed"));
  const auto launches = w32::ctl::Processes::launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_NE(pf::WideToUtf8(launches.back().commandLine).find("save"), std::string::npos);
}

TEST_F(DesktopExports, LayoutDocumentsWithoutAnEngine) {
  EXPECT_FALSE(PFSIsPreviousLayoutStateSaved());
  std::ofstream(Native(pf::WindowsStateRestorer::LayoutRestoreJsonPath())) << "{}";
  EXPECT_TRUE(PFSIsPreviousLayoutStateSaved());

  testsupport::LogCapture logs;
  EXPECT_TRUE(PFSavePreVirelithLayout());
  EXPECT_TRUE(logs.containsInOrder({"[] [info] PFSavePreVirelithLayout",
                                    "[] [info] DumpPreVirelithLayoutToJsonFile. Getting current layout..."}));
  EXPECT_TRUE(fs::exists(Native(pf::JoinPath(pf::GetDataFolder(), u"PreVirlithLayout.json"))));

  // The dump switches need an engine with a window manager; without one nothing happens.
  logs.clear();
  PFStopDumpingVirelithLayout();
  PFSuppressLayoutDump(true);
  EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(DesktopExports, TheDumpSwitchesReachTheLayoutManager) {
  Start();
  testsupport::LogCapture logs;
  PFSuppressLayoutDump(true);
  EXPECT_TRUE(Layout().SuppressDump());
  PFSuppressLayoutDump(false);
  EXPECT_FALSE(Layout().SuppressDump());
  PFStopDumpingVirelithLayout();
  EXPECT_FALSE(Layout().DumpThreadRunning());
  EXPECT_TRUE(logs.containsInOrder({"[] [info] PFSuppressLayoutDump: true", "[] [info] PFSuppressLayoutDump: false",
                                    "[] [info] PFStopDumpingVirelithLayout"}));
}

TEST_F(DesktopExports, BrightnessIsSavedDimmedAndRestoredWithoutAnEngine) {
  ASSERT_TRUE(w32::ctl::Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70}));
  testsupport::LogCapture logs;
  ASSERT_TRUE(PFSaveBrightnessStateAndDim());
  EXPECT_EQ(w32::ctl::Brightness::levelOf(panel.adapter, panel.targetId), 1u);
  EXPECT_TRUE(pf::BrightnessManager::StateFileExists());
  ASSERT_TRUE(PFRestoreDisplayBrightness(true));
  EXPECT_EQ(w32::ctl::Brightness::levelOf(panel.adapter, panel.targetId), 70u);
  EXPECT_FALSE(pf::BrightnessManager::StateFileExists());
  ASSERT_TRUE(PFDimDisplayBrightness());
  EXPECT_EQ(w32::ctl::Brightness::levelOf(panel.adapter, panel.targetId), 1u);
  EXPECT_TRUE(logs.containsInOrder({"[] [debug] [PFSaveBrightnessStateAndDim]", "[] [debug] [PFRestoreDisplayBrightness]",
                                    "[] [debug] [PFDimDisplayBrightness]"}));
}

}  // namespace
