// What the tool puts back on the desktop itself: held keys, the virtual monitor, crash dumps.
#include <gtest/gtest.h>

#include <mutex>

#include "fixture.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "paneforge/desktop_state.h"
#include "paneforge/virtual_display.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/logging.h"
#include "w32/com.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/input.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/window.h"
#include "w32/input.h"
#include "w32/registry.h"
#include "w32/window.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

namespace cd = w32::ctl::display;

TEST_F(Machine, HeldKeysGetOneKeyUpEachAndTheLogNamesNone) {
  w32::ctl::input::SetKeyDown(w32::VK_LSHIFT, true);
  w32::ctl::input::SetKeyDown('Q', true);
  w32::ctl::input::ClearJournal();
  testsupport::LogCapture logs;
  ReleaseStickyKeys();
  const auto injected = w32::ctl::input::InjectedInputs();
  ASSERT_EQ(injected.size(), 2u);
  for (const auto& i : injected) {
    EXPECT_EQ(i.input.type, w32::INPUT_KEYBOARD);
    EXPECT_EQ(i.input.ki.dwFlags, w32::KEYEVENTF_KEYUP);
    EXPECT_EQ(i.input.ki.wScan, 0);
  }
  EXPECT_TRUE(w32::ctl::input::KeysDown().empty());
  EXPECT_TRUE(logs.contains("[] [info] Releasing sticky keys"));
  EXPECT_EQ(logs.count("[] [debug] Sending key up event for key"), 2u) << logs.dump();
  for (const char* code : {"160", "0xa0", "A0", "81", "0x51"}) EXPECT_FALSE(logs.containsSubstring(code)) << code;
}

// The virtual monitor is served by an in-process driver that removes it on DISABLE_MONITOR.
class Displays : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    cd::Reset();
    cd::SeedLaptop();
    w32::ctl::Shell::seedDesktopDefaults();
    w32::CoInitializeEx(nullptr, w32::COINIT_APARTMENTTHREADED);
    w32::ctl::Devices::Register(u"VirelithVirtualDisplay", [this](w32::DWORD code, const std::vector<std::uint8_t>&,
                                                                 std::uint32_t) {
      std::lock_guard lk(m_);
      codes_.push_back(code);
      if (code == paneforge::vdd::IOCTL_DISABLE_MONITOR) cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
      return w32::ctl::DeviceReply{};
    });
  }
  void TearDown() override {
    // The cleanup's restore threads are the tool's own, which its run joins before it exits.
    paneforge::detached::CancelAndJoinAll();
    w32::ctl::Devices::Unregister(u"VirelithVirtualDisplay");
    w32::CoUninitialize();
    cd::Reset();
    Machine::TearDown();
  }
  std::vector<w32::DWORD> Codes() {
    std::lock_guard lk(m_);
    return codes_;
  }
  static std::u16string SnapSetting() {
    char16_t buf[8] = {};
    w32::DWORD size = sizeof buf;
    w32::RegGetValueW(w32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"WindowArrangementActive", w32::RRF_RT_REG_SZ,
                      nullptr, buf, &size);
    return buf;
  }
  static void SetSnapSetting(const char* value) {
    w32::HKEY key = nullptr;
    ASSERT_EQ(w32::RegOpenKeyExW(w32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, w32::KEY_SET_VALUE, &key), 0);
    w32::RegSetValueExA(key, "WindowArrangementActive", 0, w32::REG_SZ, reinterpret_cast<const w32::BYTE*>(value), 2);
    w32::RegCloseKey(key);
  }
  std::mutex m_;
  std::vector<w32::DWORD> codes_;
};

TEST_F(Displays, AnActiveVirtualMonitorIsDeactivatedPolledAndTurnedOff) {
  cd::SeedVirtualMonitor({.active = true});
  ASSERT_TRUE(IsVirtualDisplayActive());
  SetSnapSetting("0");
  testsupport::LogCapture logs;
  FinalizeDisplays();
  EXPECT_FALSE(cd::IsActive(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget));
  EXPECT_FALSE(IsVirtualDisplayActive());
  EXPECT_EQ(Codes(), std::vector<w32::DWORD>{paneforge::vdd::IOCTL_DISABLE_MONITOR});
  EXPECT_EQ(SnapSetting(), u"1");
  EXPECT_TRUE(logs.containsInOrder({"[] [info] [PERF] FinalizeDisplays -> started", "[] [info] [PERF] Unvirelithify -> started",
                                    "[] [info] Unvirelithify entered", "[] [info] [PERF] VD detach poll -> started",
                                    "[] [info] [PERF] TurnItOff -> started",
                                    "[] [info] [VirelithDisplay::TurnItOff] Turning VD display off"}))
      << logs.dump();
  EXPECT_FALSE(logs.containsSubstring("Failed to detach display"));
}

TEST_F(Displays, WithoutAnActiveVirtualMonitorOnlyTheTurnOffIsSent) {
  cd::SeedVirtualMonitor({.active = false});
  testsupport::LogCapture logs;
  FinalizeDisplays();
  EXPECT_TRUE(logs.contains(
      "[] [info] [FinalizeDisplays] Virelith VD not in active paths; skipping Unvirelithify and detach poll"));
  EXPECT_FALSE(logs.containsSubstring("Unvirelithify entered"));
  EXPECT_EQ(Codes(), std::vector<w32::DWORD>{paneforge::vdd::IOCTL_DISABLE_MONITOR});
}

// How a session ended and what its teardown of the virtual monitor got done: the cleanup leaves the
// monitor gone and window arranging on in every row, detaching and turning off only what is left,
// and restores the pre-session window as that kind of close does.
enum class Vd { kGone, kDetached, kAttached };  // turned off; detached but still connected; on the desktop
// The session's switch-off of window arranging: undone; not undone; undone in the profile only.
enum class Arranging { kOn, kOff, kOffInTheSystem };
struct Close {
  const char* name;
  bool cleanClose;
  bool minimizeAll;
  Vd vd;
  Arranging arranging;
  const char* reason;  // the clean close's line when its teardown was unfinished; null: none
  bool arrangingAfter = true;  // window arranging on after the cleanup
};

TEST_F(Displays, EveryCloseLeavesTheVirtualMonitorGoneAndArrangingOn) {
  const std::string unfinished = "[] [info] Clean close but PFFinalize did not finish the VD teardown ";
  const std::vector<Close> closes = {
      {"crash", false, false, Vd::kAttached, Arranging::kOff, nullptr},
      {"crash after the detach", false, false, Vd::kDetached, Arranging::kOff, nullptr},
      {"clean close, teardown done", true, false, Vd::kGone, Arranging::kOn, nullptr},
      {"clean close, killed before the detach", true, false, Vd::kAttached, Arranging::kOff,
       "(VD in active paths: true, VD connected: true, window arranging off: true)"},
      {"clean close, killed before the detach, minimizeAll", true, true, Vd::kAttached, Arranging::kOff,
       "(VD in active paths: true, VD connected: true, window arranging off: true)"},
      {"clean close, killed after the detach", true, false, Vd::kDetached, Arranging::kOff,
       "(VD in active paths: false, VD connected: true, window arranging off: true)"},
      {"clean close, killed before the turn-off", true, false, Vd::kDetached, Arranging::kOn,
       "(VD in active paths: false, VD connected: true, window arranging off: false)"},
      {"clean close, arranging off in the running system only", true, false, Vd::kGone, Arranging::kOffInTheSystem,
       "(VD in active paths: false, VD connected: false, window arranging off: true)"},
      // No virtual monitor ever came up: arranging is the user's own, and stays as it is.
      {"crash before the virtual monitor came up, the user's arranging off", false, false, Vd::kGone, Arranging::kOff,
       nullptr, false},
  };
  const w32::RECT stored{100, 100, 500, 400};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.name);
    cd::Reset();
    cd::SeedLaptop();
    // Before the session: the user's window and its saved layout. During it the window moved.
    const w32::DWORD app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
    w32::ctl::SeededWindow seeded;
    seeded.className = u"AppWindowClass";
    seeded.rect = stored;
    const w32::HWND window = w32::ctl::SeededWindows::seed(app, seeded);
    ASSERT_TRUE(paneforge::MakeDesktopState()->SavePreVirelithLayout());
    w32::ctl::SeededWindows::move(window, {700, 300, 1100, 600});
    if (c.vd != Vd::kGone) cd::SeedVirtualMonitor({.active = c.vd == Vd::kAttached});
    paneforge::SnapWindows(c.arranging == Arranging::kOn);
    if (c.arranging == Arranging::kOffInTheSystem) SetSnapSetting("1");
    {
      std::lock_guard lk(m_);
      codes_.clear();
    }
    cd::ClearJournal();

    testsupport::LogCapture logs;
    VirelithCleanup(w32::PROCESSENTRY32W{}, true, c.cleanClose, c.minimizeAll);
    const bool finalized = !c.cleanClose || c.reason;
    EXPECT_EQ(logs.contains("[] [info] Skipping FinalizeDisplays on clean close (PFFinalize already handled VD teardown)"),
              !finalized)
        << logs.dump();
    EXPECT_EQ(logs.countSubstring(unfinished), c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_TRUE(logs.contains(unfinished + c.reason + "; running FinalizeDisplays")) << logs.dump();
    }
    EXPECT_EQ(logs.contains("[] [info] Unvirelithify entered"), finalized && c.vd == Vd::kAttached);
    EXPECT_EQ(logs.contains("[] [info] [FinalizeDisplays] Window arranging is still off; switching it back on"),
              finalized && c.vd != Vd::kAttached && c.arranging != Arranging::kOn && c.arrangingAfter);
    EXPECT_EQ(Codes(), finalized ? std::vector<w32::DWORD>{paneforge::vdd::IOCTL_DISABLE_MONITOR} : std::vector<w32::DWORD>{});
    EXPECT_EQ(cd::SetDisplayConfigCalls().empty(), c.vd != Vd::kAttached);

    EXPECT_FALSE(IsVirtualDisplayConnected());
    EXPECT_EQ(SnapSetting(), c.arrangingAfter ? u"1" : u"0");
    EXPECT_EQ(IsWindowArrangingOff(), !c.arrangingAfter);
    // A close that was not clean brings the windows back minimized; a clean one as they were, unless asked.
    const bool minimized = c.minimizeAll || !c.cleanClose;
    EXPECT_TRUE(logs.contains(std::string("[] [info] RestorePreVirelithLayout. minimizeAll = ") + (minimized ? "true" : "false")));
    w32::WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    ASSERT_TRUE(w32::GetWindowPlacement(window, &placement));
    EXPECT_EQ(placement.showCmd, minimized ? w32::SW_SHOWMINIMIZED : w32::SW_SHOWNORMAL);
    EXPECT_EQ(placement.rcNormalPosition.left, stored.left);
    EXPECT_EQ(placement.rcNormalPosition.top, stored.top);
    EXPECT_EQ(placement.rcNormalPosition.right, stored.right);
    EXPECT_EQ(placement.rcNormalPosition.bottom, stored.bottom);
    w32::ctl::PseudoProcesses::end(app);
  }
}

// Dumps keep their three newest (by creation time) with their traces.
class Dumps : public Machine {
 protected:
  std::u16string Folder() { return DataFolder(); }
  fs::path Native(const std::string& relative) { return DataPath(relative); }
  void Put(const std::string& relative, std::optional<std::uint64_t> created = std::nullopt) {
    fs::create_directories(Native(relative).parent_path());
    std::ofstream(Native(relative)) << "x";
    if (created) {
      std::u16string path = paneforge::JoinPath(Folder(), paneforge::Utf8ToWide(relative));
      std::replace(path.begin(), path.end(), u'/', u'\\');
      w32::FILETIME ft{static_cast<w32::DWORD>(*created), static_cast<w32::DWORD>(*created >> 32)};
      w32::ctl::Files::setCreationTime(path, ft);
    }
  }
  bool Has(const std::string& relative) { return fs::exists(Native(relative)); }
};

TEST_F(Dumps, TheThreeNewestStayWithTheirTraces) {
  const std::uint64_t base = 133'000'000'000'000'000ull;
  // Names sort a..e; creation times put them c, e, a, d, b from newest to oldest.
  const std::vector<std::pair<std::string, int>> dumps = {
      {"crash.a", 3}, {"crash.b", 1}, {"Session 1/crash.c", 5}, {"crash.d", 2}, {"crash.e", 4}};
  for (const auto& [stem, t] : dumps) {
    Put(stem + ".dmp", base + static_cast<std::uint64_t>(t) * 10'000'000);
    Put(stem + ".log");
  }
  for (const char* other : {"crash.log.txt", "Crash.log", "crashdump.log", "notes.dmp.txt"}) Put(other);
  testsupport::LogCapture logs;
  ClearDumpFiles(Folder());
  for (const char* kept : {"Session 1/crash.c", "crash.e", "crash.a"}) {
    EXPECT_TRUE(Has(std::string(kept) + ".dmp")) << kept;
    EXPECT_TRUE(Has(std::string(kept) + ".log")) << kept;
  }
  for (const char* gone : {"crash.b", "crash.d"}) {
    EXPECT_FALSE(Has(std::string(gone) + ".dmp")) << gone;
    EXPECT_FALSE(Has(std::string(gone) + ".log")) << gone;
  }
  EXPECT_TRUE(Has("crash.log.txt"));
  EXPECT_TRUE(Has("Crash.log"));
  EXPECT_FALSE(Has("crashdump.log"));
  EXPECT_TRUE(Has("notes.dmp.txt"));
  EXPECT_EQ(logs.countSubstring("No corresponding stack trace file found for: "), 0u);
  const std::string folder = paneforge::HashForLog(paneforge::WideToUtf8(Folder()));
  EXPECT_TRUE(logs.contains("[] [info] Retaining the latest 3 .dmp files in " + folder +
                            ": crash.a.dmp, crash.e.dmp, crash.c.dmp"))
      << logs.dump();
  // Paths are hashed.
  EXPECT_FALSE(logs.containsSubstring("Quorvane"));
}

TEST_F(Dumps, OrphanTracesGoAKeptDumpWithoutTraceWarnsAndFailuresAreReported) {
  Put("crash.1.dmp", 100);
  Put("crash.2.dmp", 200);
  Put("crash.2.log");
  Put("crash.orphan.log");
  w32::ctl::Files::failPath("delete", "crash.orphan.log", w32::ERROR_ACCESS_DENIED);
  testsupport::LogCapture logs;
  ClearDumpFiles(Folder());
  EXPECT_EQ(logs.countSubstring("[warning] No corresponding stack trace file found for: "), 1u) << logs.dump();
  EXPECT_EQ(logs.countSubstring("[error] Failed to delete file: "), 1u);
  EXPECT_TRUE(Has("crash.orphan.log"));
  EXPECT_TRUE(Has("crash.1.dmp") && Has("crash.2.dmp") && Has("crash.2.log"));
  EXPECT_TRUE(logs.containsSubstring(": crash.1.dmp, crash.2.dmp"));

  // An empty folder.
  w32::ctl::Inject::clear();
  fs::remove_all(w32::NativePath(Folder()));
  fs::create_directories(w32::NativePath(Folder()));
  logs.clear();
  ClearDumpFiles(Folder());
  EXPECT_TRUE(logs.containsSubstring("[info] No .dmp files or stack traces found in HASHED:0x"));
  // A folder that cannot be walked throws to the caller.
  fs::remove_all(w32::NativePath(Folder()));
  EXPECT_ANY_THROW(ClearDumpFiles(Folder()));
}

}  // namespace
}  // namespace zelmor::testing
