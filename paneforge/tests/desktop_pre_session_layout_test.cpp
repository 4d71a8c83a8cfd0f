// The cleanup tool's restore of the pre-session desktop: windows matched by their exact handle,
// moved with their monitor, the laptop monitor as the target, off-desktop windows recentred, and
// the document deleted only after a restore that finished.
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "desktop_state/restore_threads.h"
#include "desktop_state/windows_state_restorer.h"
#include "manual_clock_run.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/text.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window.h"
#include "w32/files.h"
#include "w32/window.h"
#include "window_ops_fixture.h"

namespace paneforge::testing {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;
namespace cd = w32::ctl::display;
using w32::RECT;
using WSR = WindowsStateRestorer;

class PreSessionLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    app = ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
    fs::create_directories(fs::path(w32::NativePath(WSR::GetPreVirlithLayoutFilePath())).parent_path());
    log = std::make_unique<testsupport::LogCapture>(std::string(), "%v", spdlog::level::trace);
  }
  void TearDown() override {
    ctl::Inject::clear();
    restore_threads::SetStarter(nullptr);
    detached::CancelAndJoinAll(std::chrono::milliseconds(10000));
    log.reset();
    ctl::PseudoProcesses::end(app);
    cd::Reset();
  }
  w32::HWND Seed(RECT rect, w32::UINT showCmd = w32::SW_SHOWNORMAL) {
    ctl::SeededWindow w;
    w.className = u"AppWindowClass";
    w.title = u"Report";
    w.rect = rect;
    w.showCmd = showCmd;
    return ctl::SeededWindows::seed(app, w);
  }
  static WindowInfo Stored(w32::HWND hwnd, RECT rect, std::int32_t monitor) {
    WindowInfo s;
    s.hwnd = hwnd;
    s.processName = u"app.exe";
    s.className = u"AppWindowClass";
    s.title = u"Report";
    s.style = w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE;
    s.monitorIndex = monitor;
    s.placement.showCmd = w32::SW_SHOWNORMAL;
    s.placement.rcNormalPosition = rect;
    s.placement.ptMinPosition = {-1, -1};
    s.placement.ptMaxPosition = {-1, -1};
    s.position = rect;
    return s;
  }
  static void WriteDocument(const DesktopLayout& layout) {
    ASSERT_TRUE(WSR::DumpLayoutToJsonFile(WSR::GetPreVirlithLayoutFilePath(), layout));
  }
  static bool DocumentExists() { return fs::exists(w32::NativePath(WSR::GetPreVirlithLayoutFilePath())); }
  static RECT RectOf(w32::HWND h) {
    RECT r{};
    w32::GetWindowRect(h, &r);
    return r;
  }
  // The stored layout: the current monitors, the one with `deviceOf`'s device id at (0, 0).
  static DesktopLayout StoredWith(std::size_t deviceOf, std::vector<WindowInfo> windows) {
    DesktopLayout stored;
    stored.monitorInfos = WSR::GetMonitorInfos();
    auto& m = stored.monitorInfos.at(deviceOf);
    m.monitorRect = RECT{0, 0, m.monitorRect.right - m.monitorRect.left, m.monitorRect.bottom - m.monitorRect.top};
    stored.monitorInfos.resize(deviceOf + 1);
    std::swap(stored.monitorInfos[0], stored.monitorInfos[deviceOf]);
    stored.monitorInfos.resize(1);
    for (auto& x : stored.monitorInfos) x.monitor = nullptr;
    stored.windowInfos = std::move(windows);
    return stored;
  }

  w32::DWORD app = 0;
  std::unique_ptr<testsupport::LogCapture> log;
};

TEST_F(PreSessionLayout, AWindowFollowsItsMonitorAndTheDocumentGoes) {
  cd::SeedLaptop({1920, 1080, 60});
  cd::SeedExternalMonitor();  // at (1920, 0)
  const w32::HWND h = Seed({300, 300, 1100, 900});
  const w32::HWND newcomer = Seed({50, 50, 450, 350});  // opened during the session: left alone
  WriteDocument(StoredWith(1, {Stored(h, {100, 100, 900, 700}, 0)}));
  EXPECT_TRUE(WSR::RestorePreVirelithLayout(false));
  const RECT r = RectOf(h);
  EXPECT_EQ((std::array<w32::LONG, 4>{r.left, r.top, r.right, r.bottom}), (std::array<w32::LONG, 4>{2020, 100, 2820, 700}));
  const RECT n = RectOf(newcomer);
  EXPECT_EQ(n.left, 50);
  EXPECT_FALSE(DocumentExists());
  EXPECT_TRUE(log->contains("RestorePreVirelithLayout: targetMonitorIndex = 0")) << log->dump();
  EXPECT_TRUE(log->contains("Restoring windows by exact HWNDs is done."));
  EXPECT_TRUE(log->contains("DeletePreVirelithLayoutJson"));

  // A second run finds no document.
  log->clear();
  EXPECT_FALSE(WSR::RestorePreVirelithLayout(false));
  EXPECT_TRUE(log->contains("Failed to load pre-Virelith layout from JSON file"));
}

TEST_F(PreSessionLayout, WithOnlyTheGlassesAndTheVirtualMonitorTheFirstIsTheTarget) {
  cd::SeedGlasses("MRG4101");
  cd::SeedVirtualMonitor({.active = true});
  const w32::HWND h = Seed({100, 100, 500, 400});
  WriteDocument(StoredWith(0, {Stored(h, {100, 100, 500, 400}, 0)}));
  EXPECT_TRUE(WSR::RestorePreVirelithLayout(false));
  EXPECT_TRUE(log->contains("RestorePreVirelithLayout: No laptop display found, using first monitor as fallback"));
  EXPECT_TRUE(log->contains("RestorePreVirelithLayout: targetMonitorIndex = 0"));
}

TEST_F(PreSessionLayout, AnOffDesktopWindowIsRecentredUnlessAllAreMinimized) {
  cd::SeedLaptop({1920, 1080, 60});
  const w32::HWND stored = Seed({300, 300, 700, 600});
  const w32::HWND lost = Seed({5000, 5000, 5800, 5600});
  WriteDocument(StoredWith(0, {Stored(stored, {100, 100, 500, 400}, 0)}));
  EXPECT_TRUE(WSR::RestorePreVirelithLayout(false));
  RECT r = RectOf(lost);
  EXPECT_EQ((std::array<w32::LONG, 4>{r.left, r.top, r.right, r.bottom}), (std::array<w32::LONG, 4>{560, 240, 1360, 840}));
  EXPECT_TRUE(log->containsSubstring("ended up off-desktop at RECT[left: 5000, top: 5000, right: 5800, bottom: 5600] "
                                     "-> recentering on laptop monitor RECT[left: 0, top: 0, right: 1920, bottom: 1080]"))
      << log->dump();

  // minimizeAll: the matched window comes back minimized, nothing is recentred.
  ctl::SeededWindows::move(lost, {5000, 5000, 5800, 5600});
  WriteDocument(StoredWith(0, {Stored(stored, {100, 100, 500, 400}, 0)}));
  log->clear();
  EXPECT_TRUE(WSR::RestorePreVirelithLayout(true));
  EXPECT_TRUE(w32::IsIconic(stored));
  r = RectOf(lost);
  EXPECT_EQ(r.left, 5000);
  EXPECT_FALSE(log->containsSubstring("off-desktop"));
}

TEST_F(PreSessionLayout, WindowThreadsThatNeverFinishFailThePassAndKeepTheDocument) {
  cd::SeedLaptop({1920, 1080, 60});
  const w32::HWND h = Seed({300, 300, 700, 600});
  WriteDocument(StoredWith(0, {Stored(h, {100, 100, 500, 400}, 0)}));
  // A thread that is counted in but never runs to its end.
  restore_threads::SetStarter([](std::string, std::function<void(const StopToken&)>) { return true; });
  bool result = true;
  testsupport::RunOnManualClock([&] { result = WSR::RestorePreVirelithLayout(false); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(log->contains("RestoreWindow threads did not finish within timeout"));
  EXPECT_TRUE(log->contains("Failed to restore windows by exact HWNDs"));
  EXPECT_TRUE(DocumentExists());
}

// The pre-session layout is written once: a second save of the session (a client restarted) keeps
// the desktop from before the session, which the cleanup then puts back; after the cleanup's
// restore has deleted it, the next session saves the desktop anew.
TEST_F(PreSessionLayout, ASecondSaveKeepsTheDesktopFromBeforeTheSession) {
  cd::SeedLaptop({1920, 1080, 60});
  cd::SeedExternalMonitor();  // at (1920, 0)
  const w32::HWND h = Seed({100, 100, 900, 700});
  fs::remove(fs::path(w32::NativePath(WSR::GetPreVirlithLayoutFilePath())));  // no session before
  const auto storedLeft = [&]() -> std::optional<std::int32_t> {
    DesktopLayout stored;
    if (!WSR::TryReadLayoutFromJsonFile(WSR::GetPreVirlithLayoutFilePath(), stored)) return std::nullopt;
    for (const auto& w : stored.windowInfos)
      if (w.hwnd == h) return w.position.left;
    return std::nullopt;
  };
  ASSERT_TRUE(WSR::SavePreVirelithLayout());
  EXPECT_EQ(storedLeft(), 100);
  ctl::SeededWindows::move(h, {2200, 300, 3000, 900});  // the session moved it
  log->clear();
  ASSERT_TRUE(WSR::SavePreVirelithLayout());
  EXPECT_TRUE(log->contains("The pre-Virelith layout is saved already, keeping it")) << log->dump();
  EXPECT_FALSE(log->contains("DumpPreVirelithLayoutToJsonFile. Getting current layout..."));
  EXPECT_EQ(storedLeft(), 100);
  EXPECT_TRUE(WSR::RestorePreVirelithLayout(false));
  EXPECT_EQ(RectOf(h).left, 100);
  EXPECT_FALSE(DocumentExists());

  ctl::SeededWindows::move(h, {300, 200, 1100, 800});  // the user's desktop before the next session
  ASSERT_TRUE(WSR::SavePreVirelithLayout());
  EXPECT_EQ(storedLeft(), 300);
}

// A document the cleanup cannot read would never be deleted, and no session would save one again:
// it is replaced.
TEST_F(PreSessionLayout, AnUnusableDocumentIsReplaced) {
  cd::SeedLaptop({1920, 1080, 60});
  const w32::HWND h = Seed({100, 100, 900, 700});
  for (const char* text : {"", "{not json", "{\"virelithWindows\": true}"}) {
    SCOPED_TRACE(text);
    std::ofstream(fs::path(w32::NativePath(WSR::GetPreVirlithLayoutFilePath())), std::ios::binary) << text;
    log->clear();
    ASSERT_TRUE(WSR::SavePreVirelithLayout());
    EXPECT_TRUE(log->contains("The saved pre-Virelith layout is unusable, saving the current layout"));
    DesktopLayout stored;
    ASSERT_TRUE(WSR::TryReadLayoutFromJsonFile(WSR::GetPreVirlithLayoutFilePath(), stored));
    ASSERT_EQ(stored.windowInfos.size(), 1u);
    EXPECT_EQ(stored.windowInfos[0].hwnd, h);
  }
}

}  // namespace
}  // namespace paneforge::testing
