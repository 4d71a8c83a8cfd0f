#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "paneforge/contracts/virtual_display_driver.h"
#include "fake_vd_driver.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virtual_display/virelith_display.h"
#include "w32/com.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/shell.h"
#include "w32/files.h"
#include "w32/registry.h"
#include "w32/sim/proc.h"
#include "w32/window.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;

namespace {

constexpr LUID kIdd = cd::kVirtualDisplayLuid;
constexpr UINT32 kIddTarget = cd::kVirtualMonitorTarget;

using vdtest::FakeDriver;

class VirtualDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    laptop = cd::SeedLaptop();
    ctl::Shell::seedDesktopDefaults();
    std::u16string data = GetDataFolder();
    CreateDirectoryW(data.substr(0, data.rfind(u'\\')).c_str(), nullptr);
    CreateDirectoryW(data.c_str(), nullptr);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  void TearDown() override {
    CoUninitialize();
    cd::Reset();
    ctl::Clock::real();
  }
  testsupport::ScopedSimRoot root;
  cd::Seeded laptop;
};

// Runs fn on a thread, moving the manual clock to each deadline it waits for; returns the waits
// in order.
template <class Fn>
std::vector<std::int64_t> RunOnManualClock(Fn fn) {
  ctl::Clock::manual();
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  std::vector<std::int64_t> waits;
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    auto ws = ctl::Clock::waiters();
    if (ws.empty()) continue;
    auto next = ws.front().deadline;
    for (auto& w : ws) next = std::min(next, w.deadline);
    auto now = w32::steady_clock::now();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    ctl::Clock::advanceTo(next);
  }
  t.join();
  return waits;
}

TEST_F(VirtualDisplay, FreshObjectReportsEmptyState) {
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  EXPECT_EQ(vd.ToJson().dump(),
            R"({"active":false,"attached":false,"deviceId":"","deviceName":"","deviceString":"","exists":false,)"
            R"("name":"Virelith Virtual Display","position":{"bottom":0,"left":0,"right":0,"top":0},"taskbar":false})");
}

TEST_F(VirtualDisplay, EnableSendsTheWholeRecordOncePerOpen) {
  FakeDriver driver;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{60, false, 2880, 1800});
  RunOnManualClock([&] { EXPECT_TRUE(vd.ActivateVD(-1)); });
  auto enables = driver.Of(vdd::IOCTL_ENABLE_MONITOR);
  ASSERT_EQ(enables.size(), 1u);
  std::vector<std::uint8_t> expected(204, 0);
  const std::uint8_t head[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x0B, 0, 0, 0x08, 0x07, 0, 0, 0x3C, 0, 0, 0};
  std::memcpy(expected.data(), head, sizeof head);
  EXPECT_EQ(enables[0].input, expected);
  EXPECT_TRUE(cd::IsActive(kIdd, kIddTarget));
}

TEST_F(VirtualDisplay, AbsentDriverFailsAfterSixAttemptsWithBackOff) {
  testsupport::LogCapture logs;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  bool result = true;
  auto waits = RunOnManualClock([&] { result = vd.ActivateVD(-1); });
  EXPECT_FALSE(result);
  // 25 device look-ups 200 ms apart, then 500, 1000, 2000, 4000 and 8000 ms between attempts.
  std::vector<std::int64_t> expected(25, 200);
  for (std::int64_t d : {500, 1000, 2000, 4000, 8000}) expected.push_back(d);
  EXPECT_EQ(waits, expected);
  EXPECT_TRUE(logs.containsSubstring(
      "[error] [VirelithDisplay::SendCtlToDriver] Failed to open virelith device: "));
  for (int n = 1; n <= 6; ++n)
    EXPECT_TRUE(logs.containsSubstring("ActivateDisplay failed (attempt " + std::to_string(n) + "/6, took "))
        << n;
  EXPECT_TRUE(logs.containsSubstring("Timed out waiting for display device to be enumerated"));
  EXPECT_TRUE(logs.contains("[] [error] [VirelithDisplay::ActivateVD] Failed to activate display") ||
              logs.containsSubstring("[error] [VirelithDisplay::ActivateVD] Failed to activate display"));
  EXPECT_FALSE(VirelithDisplay::SendCtlToDriver(vdd::IOCTL_DISABLE_MONITOR, nullptr, 0));
}

TEST_F(VirtualDisplay, TwoTimedOutLookupsInARowGiveUpEarly) {
  FakeDriver driver;
  driver.publishDevicePath = false;  // the monitor's path never shows: every activation waits 5 s
  testsupport::LogCapture logs;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  bool result = true;
  RunOnManualClock([&] { result = vd.ActivateVD(-1); });
  EXPECT_FALSE(result);
  EXPECT_EQ(logs.countSubstring("[VirelithDisplay::ActivateVD] ActivateDisplay failed (attempt "), 2u);
  EXPECT_TRUE(logs.containsSubstring(
      "[error] [VirelithDisplay::ActivateVD] Display lookup timed out 2 times in a row - Windows is not publishing "
      "the VD monitor (possible wedged PnP device-event queue; a reboot is usually required). Giving up early."));
  EXPECT_TRUE(logs.containsSubstring("[error] [VirelithDisplay::ActivateVD] Failed to activate display"));
}

TEST_F(VirtualDisplay, SlowFailuresUseUpTheRetryBudget) {
  FakeDriver driver;
  // Each activation fails after 3 s: not a timed-out look-up, but six of them do not fit in 20 s.
  cd::FailureSpec slow;
  slow.call = "SetDisplayConfig";
  slow.code = 31;
  slow.count = -1;
  slow.flags = w32::SDC_APPLY | w32::SDC_TOPOLOGY_SUPPLIED;
  slow.delay = std::chrono::seconds(3);
  cd::Fail(slow);
  testsupport::LogCapture logs;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  bool result = true;
  RunOnManualClock([&] { result = vd.ActivateVD(-1); });
  EXPECT_FALSE(result);
  // 3 + 0.5 + 3 + 1 + 3 + 2 + 3 + 4 + 3 = 22.5 s; the sixth would start at 30.5 s.
  EXPECT_EQ(logs.countSubstring("[VirelithDisplay::ActivateVD] ActivateDisplay failed (attempt "), 5u);
  EXPECT_TRUE(logs.containsSubstring(
      "[error] [VirelithDisplay::ActivateVD] Retry budget exhausted after 5 attempts, giving up"));
  EXPECT_FALSE(logs.containsSubstring("Display lookup timed out"));
  EXPECT_TRUE(logs.containsSubstring("[error] [VirelithDisplay::ActivateVD] Failed to activate display"));
}

TEST_F(VirtualDisplay, VirelithifyPreparesDesktopAndTeardownRemovesMonitor) {
  FakeDriver driver;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{60, false, 2880, 1800});
  bool prepared = false;
  RunOnManualClock([&] { prepared = vd.ActivateVD(-1) && vd.Virelithify(); });
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(vd.Configured());
  auto mode = cd::CurrentModeOf(kIdd, kIddTarget);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 2880u);
  EXPECT_EQ(mode->height, 1800u);
  EXPECT_EQ(cd::ScalePercentOf(kIdd, kIddTarget), 150);  // nothing persisted: 150 %
  RECT r = vd.MonitorRect();
  auto pos = cd::PositionOf(kIdd, kIddTarget);
  ASSERT_TRUE(pos);
  EXPECT_EQ(r.left, pos->x);
  EXPECT_EQ(r.top, pos->y);
  EXPECT_EQ(r.right - r.left, 2880);
  EXPECT_EQ(r.bottom - r.top, 1800);
  auto j = vd.ToJson();
  EXPECT_TRUE(j["exists"].get<bool>());
  EXPECT_TRUE(j["active"].get<bool>());
  EXPECT_EQ(j["deviceString"], "Virelith Virtual Display");

  vd.Unvirelithify(false);
  EXPECT_FALSE(vd.Configured());
  EXPECT_FALSE(cd::IsActive(kIdd, kIddTarget));
  vd.TurnItOff();
  EXPECT_EQ(driver.Of(vdd::IOCTL_DISABLE_MONITOR).size(), 1u);
  EXPECT_TRUE(driver.Of(vdd::IOCTL_DISABLE_MONITOR)[0].input.empty());
}

using testsupport::Eventually;

TEST_F(VirtualDisplay, TaskbarOnTheVirtualMonitorIsHiddenAndRestored) {
  FakeDriver driver;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{60, false, 2880, 1800});
  bool prepared = false;
  RunOnManualClock([&] { prepared = vd.ActivateVD(-1) && vd.Virelithify(); });
  ASSERT_TRUE(prepared);
  auto bars = ctl::Shell::seedTaskbars();
  ASSERT_EQ(bars.size(), 2u);
  HWND vdBar = nullptr, laptopBar = nullptr;
  for (auto& b : bars) (b.monitor == cd::GdiNameOf(kIdd, kIddTarget) ? vdBar : laptopBar) = b.hwnd;
  ASSERT_TRUE(vdBar && laptopBar);

  vd.ShowTaskbar(false);
  vd.ShowTaskbar(false);  // replaces the hider; one runs
  EXPECT_TRUE(Eventually([&] { return !IsWindowVisible(vdBar); }));
  EXPECT_TRUE(Eventually([&] { return vd.VdTaskbar() == vdBar; }));
  EXPECT_TRUE(IsWindowVisible(laptopBar));
  // Every new hider looks for the taskbars again; the one found stays found meanwhile.
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread reader([&] {
    while (!done)
      if (vd.VdTaskbar() != vdBar) ++lost;
  });
  for (int i = 0; i < 20; ++i) {
    vd.ShowTaskbar(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  reader.join();
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(vd.ToJson()["taskbar"].get<bool>());

  testsupport::LogCapture logs;
  vd.Unvirelithify(false);
  EXPECT_TRUE(IsWindowVisible(vdBar));
  EXPECT_EQ(logs.countSubstring("Restoring taskbar visibility. hwnd: "), 1u);
  EXPECT_FALSE(vd.ToJson()["taskbar"].get<bool>());
}

TEST_F(VirtualDisplay, RestoreWithNothingRecordedFindsNoTaskbar) {
  testsupport::LogCapture logs;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  vd.ShowTaskbar(true);
  EXPECT_TRUE(logs.containsSubstring("[warning] No taskbars to restore"));
}

TEST_F(VirtualDisplay, VirelithifyHealthCheckDecidesWhetherToTurnOnAgain) {
  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy);
    FakeDriver driver;
    driver.swapChains = healthy ? 1 : 0;
    VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
    bool ok = true;
    testsupport::LogCapture logs;
    RunOnManualClock([&] {
      ASSERT_TRUE(vd.ActivateVD(-1));
      cd::Fail("SetDisplayConfig", ERROR_GEN_FAILURE, -1);
      ok = vd.Virelithify();
    });
    cd::ClearFailures();
    EXPECT_FALSE(ok);
    EXPECT_EQ(driver.Of(vdd::IOCTL_GET_STATUS).size(), 3u);
    EXPECT_EQ(driver.Of(vdd::IOCTL_ENABLE_MONITOR).size(), healthy ? 1u : 4u);
    EXPECT_TRUE(logs.containsSubstring("[error] [VirelithDisplay::Virelithify] Failed to activate VD after 3 retries"));
    EXPECT_EQ(logs.countSubstring(healthy ? "VD driver healthy (monitors=1, swapchains=1, textures=1), skipping TurnItOn"
                                          : "VD not active, re-activating (attempt "),
              3u);
    cd::Reset();
    laptop = cd::SeedLaptop();
  }
}

// The members several threads reach are guarded: run readers and writers at once (ThreadSanitizer).
TEST_F(VirtualDisplay, ConcurrentReadersAndWriters) {
  FakeDriver driver;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  bool prepared = false;
  RunOnManualClock([&] { prepared = vd.ActivateVD(-1) && vd.Virelithify(); });
  ASSERT_TRUE(prepared);
  ctl::Clock::real();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) vd.IsActive();
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) vd.ToJson();
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      vd.RefreshMonitorRect();
      vd.SetScale(i % 2 ? 125 : 150);
    }
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) vd.ShowTaskbar(i % 2 == 0);
  });
  go = true;
  for (auto& t : threads) t.join();
  vd.ShowTaskbar(true);
  RECT r = vd.MonitorRect();
  EXPECT_EQ(r.right - r.left, 2880);
}

TEST_F(VirtualDisplay, DeactivateWithoutConfigurationChangesNothing) {
  FakeDriver::AddIdd();
  testsupport::LogCapture logs;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  EXPECT_FALSE(vd.Deactivate(false));
  EXPECT_TRUE(logs.containsSubstring("[warning] Display was not configured"));
}

TEST_F(VirtualDisplay, WallpaperIsTheBlackBitmapOnTheVirtualMonitor) {
  FakeDriver driver;
  VirelithDisplay vd("Virelith Virtual Display", VirtualDisplayParams{});
  RunOnManualClock([&] { ASSERT_TRUE(vd.ActivateVD(-1)); });
  ctl::Clock::real();
  ASSERT_TRUE(vd.SetWallPaperToBlack());
  std::ifstream in(NativePath(JoinPath(GetDataFolder(), u"wallpaper.bmp")), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(bytes[2], 58);
  EXPECT_EQ(bytes[10], 54);
  EXPECT_EQ(bytes[14], 40);
  EXPECT_EQ(bytes[28], 32);
  EXPECT_EQ(bytes[34], 4);
  EXPECT_EQ(bytes[54], 0);
  EXPECT_EQ(bytes[57], 255);
  auto st = ctl::Shell::state();
  EXPECT_EQ(st["position"], 4);
  ASSERT_TRUE(st.contains("wallpapers"));
  ASSERT_EQ(st["wallpapers"].size(), 1u);
  EXPECT_NE(st["wallpapers"].begin().key().find("LNX0000"), std::string::npos);
}

TEST_F(VirtualDisplay, SnapWindowsWritesRegistryAndPassesTheFlagInBothParameters) {
  for (bool enable : {false, true}) {
    ctl::Shell::clearJournal();
    ASSERT_TRUE(VirelithDisplay::SnapWindows(enable));
    char buf[8] = {};
    DWORD size = sizeof buf;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "WindowArrangementActive", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 2u);
    EXPECT_STREQ(buf, enable ? "1" : "0");
    auto calls = ctl::Shell::spiCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, SPI_SETDRAGFULLWINDOWS);
    EXPECT_EQ(calls[0].uiParam, 1u);
    EXPECT_EQ(calls[1].action, SPI_SETWINARRANGING);
    EXPECT_EQ(calls[1].uiParam, enable ? 1u : 0u);
    EXPECT_EQ(calls[1].pvParam, enable ? 1u : 0u);
    EXPECT_EQ(ctl::Shell::broadcasts().size(), 2u);
    BOOL arranging = !enable;
    SystemParametersInfoA(SPI_GETWINARRANGING, 0, &arranging, 0);
    EXPECT_EQ(arranging != FALSE, enable);
  }
}

// System settings the machine cannot store (shell.json's writes cut, the user's profile still
// taking the snap switch) are logged and the snap switch goes on: the profile gets its value, both
// changes are broadcast, and the call reports that not all of it took.
TEST_F(VirtualDisplay, SnapWindowsLogsSettingsTheSystemCannotStoreAndGoesOn) {
  // A wallpaper path long enough that shell.json is larger than the writes may be.
  IDesktopWallpaper* wallpaper = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DesktopWallpaper, nullptr, CLSCTX_ALL, IDesktopWallpaper::kIID,
                             reinterpret_cast<void**>(&wallpaper)),
            S_OK);
  const std::u16string longPath = u"C:\\" + std::u16string(4096, u'w') + u".bmp";
  ASSERT_EQ(wallpaper->SetWallpaper(nullptr, longPath.c_str()), S_OK);
  wallpaper->Release();
  constexpr rlim_t kCut = 2048;
  namespace fs = std::filesystem;
  ASSERT_GT(fs::file_size(root.path() / "shell.json"), kCut);
  for (const auto& e : fs::directory_iterator(root.path() / "registry" / "users")) {
    if (e.path().extension() == ".json") {
      ASSERT_LT(e.file_size() + 256, kCut) << e.path();
    }
  }
  const auto before = ctl::Shell::state();
  ctl::Shell::clearJournal();

  testsupport::LogCapture logs;  // before the child, which sends back what it logged
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    w32::sim::SelfRecord();  // known to the machine before its writes are cut
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kCut, kCut};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    nlohmann::json out;
    try {
      out["ok"] = VirelithDisplay::SnapWindows(false);
    } catch (...) {
      ::_exit(2);
    }
    out["broadcasts"] = ctl::Shell::broadcasts().size();
    out["lines"] = logs.lines();
    const std::string text = out.dump();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the snap switch threw";
  const auto out = nlohmann::json::parse(text);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["broadcasts"], 2);
  const std::vector<std::string> expected = {
      "[] [info] SnapWindows: false",
      "[] [error] SnapWindows: failed to set drag full windows, error 1009.",
      "[] [error] SnapWindows: failed to set window arranging, error 1009.",
      "[] [info] SnapWindows: out",
  };
  const auto lines = out["lines"].get<std::vector<std::string>>();
  auto at = lines.begin();
  for (const auto& line : expected) {
    const auto found = std::find(at, lines.end(), line);
    EXPECT_NE(found, lines.end()) << "missing or out of order: " << line << "\n" << out["lines"].dump(1);
    if (found != lines.end()) at = found;
  }
  char16_t value[8] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"WindowArrangementActive", RRF_RT_REG_SZ,
                         nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(value), u"0");
  EXPECT_EQ(ctl::Shell::state(), before);
}

TEST_F(VirtualDisplay, DriverVersionCheck) {
  struct Case {
    const char* installed;
    const char* minimum;
    bool expected;
    const char* logged;
  };
  const Case cases[] = {
      {"1.1.14.0", "1.1.10", true, nullptr},
      {"1.1.9", "1.1.10", false, "Minimum display driver version not met. Installed: 1.1.9. Expected: 1.1.10"},
      {"word", "1.1.10", false, "Could not parse driver version "},
      {"1.1.14", "1.1.0", true, nullptr},
      {"1.1.14", "1.2", false, "Minimum display driver version not met. Installed: 1.1.14. Expected: 1.2"},
      {"1.1", "1.1.10", false, "Minimum display driver version not met. Installed: 1.1. Expected: 1.1.10"},
      {"1.1.14", "", true, "Minimum display driver version not set"},
  };
  for (const auto& c : cases) {
    nlohmann::json j;
    j["SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0003"] = {
        {"DriverDesc", {{"REG_SZ", "Virelith Virtual Display"}}}, {"DriverVersion", {{"REG_SZ", c.installed}}}};
    ctl::Registry::seed("HKLM", j.dump());
    testsupport::LogCapture logs;
    EXPECT_EQ(VirelithDisplay::GetDisplayDriverVersion(), c.installed);
    EXPECT_EQ(VirelithDisplay::CheckDisplayDriverVersion(c.minimum), c.expected) << c.installed << " " << c.minimum;
    if (c.logged) {
      EXPECT_TRUE(logs.containsSubstring(c.logged)) << c.logged;
    }
  }
}

TEST_F(VirtualDisplay, NoDriverKeyAllowsAnyMinimum) {
  EXPECT_EQ(VirelithDisplay::GetDisplayDriverVersion(), "");
  EXPECT_TRUE(VirelithDisplay::CheckDisplayDriverVersion("9.9.9"));
}

}  // namespace
