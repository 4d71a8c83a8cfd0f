// VirelithDesktopApp as its own process while another process changes the monitors: it hears the
// display change from the topology itself, keeps the captured display by name across a
// renumbering, and ends its capture when that display leaves.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/msgbox.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/window.h"

namespace {

using namespace w32;
namespace cd = w32::ctl::display;
namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Title(HWND h) {
  char16_t buf[256] = {};
  GetWindowTextW(h, buf, 256);
  return buf;
}

// The app started by its Windows path with one argument; ended on every way out.
class App {
 public:
  App(const fs::path& root, const std::u16string& argument) {
    const fs::path folder = root / "fs" / "c" / "Program Files" / "Virelith";
    fs::create_directories(folder);
    fs::create_symlink(DESKTOP_APP_EXE, folder / "VirelithDesktopApp.exe");
    std::u16string cmd = u"\"C:\\Program Files\\Virelith\\VirelithDesktopApp.exe\" " + argument;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(u"C:\\Program Files\\Virelith\\VirelithDesktopApp.exe", cmd.data(), nullptr, nullptr,
                              FALSE, 0, nullptr, nullptr, &si, &pi_);
  }
  ~App() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 20000);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }
  HWND Window() const {
    HWND h = nullptr;
    testsupport::Eventually([&] { return (h = FindWindowW(u"Virelith.DesktopApp", nullptr)) != nullptr; });
    return h;
  }
  bool DebugSaid(const std::string& line) const {
    const auto out = ctl::Files::debugOutputOf(pi_.dwProcessId);
    return std::find(out.begin(), out.end(), line) != out.end();
  }
  // Closed as the user closes it: the exit code.
  DWORD Close(HWND h) {
    PostMessageW(h, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(pi_.hProcess, 20000) != WAIT_OBJECT_0) return 1234;
    DWORD code = 1234;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// Two monitors side by side at 100 %: the app's window opens on the left one and mirrors the
// right one by its name.
class DesktopAppDisplayChange : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::SeedExternalMonitor("Left", "DEL41A8", {1920, 1080, 60}, true, 0x1101);
    cd::MonitorSpec right;
    right.adapter = cd::kGpuLuid;
    right.targetId = 0x1102;
    right.edid = cd::MakeEdid("DEL41A9", "Right", 60, 34);
    right.modes = {{2560, 1440, 60}};
    right.active = true;
    cd::AddMonitor(right);
    rightName_ = cd::GdiNameOf(cd::kGpuLuid, 0x1102);
    right_ = Wide(rightName_);
    ASSERT_FALSE(right_.empty());
  }
  static void MoveTo(HWND h, int x) {
    ASSERT_TRUE(SetWindowPos(h, nullptr, x, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  }

  testsupport::ScopedSimRoot root_;
  std::string rightName_;
  std::u16string right_;
};

TEST_F(DesktopAppDisplayChange, ARenumberingKeepsTheCapturedDisplayByName) {
  App app(root_.path(), right_);
  ASSERT_TRUE(app.started());
  HWND h = app.Window();
  ASSERT_NE(h, nullptr);
  const std::u16string capturing = u"Virelith Desktop App - " + right_;
  ASSERT_TRUE(testsupport::Eventually([&] { return Title(h) == capturing; }));

  // Every monitor gets a new handle: the capture of the old one ends, and the app looks the
  // display up again by its name.
  cd::RenumberMonitorHandles();
  ASSERT_TRUE(testsupport::Eventually([&] { return Title(h) == u"Virelith Desktop App"; }));
  // On the renumbered display the (stopped) capture pauses; off it again, the same display is
  // captured anew.
  MoveTo(h, 2200);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return app.DebugSaid("SampleWindow: pausing capture; window is on captured monitor\n"); }))
      << ::testing::PrintToString(ctl::Files::debugOutputOf(app.pid()));
  MoveTo(h, 100);
  EXPECT_TRUE(testsupport::Eventually([&] { return Title(h) == capturing; })) << std::string(Title(h).begin(), Title(h).end());
  EXPECT_TRUE(app.DebugSaid("SampleWindow: resuming capture; window moved off captured monitor\n"));
  for (const auto& l : ctl::Files::debugOutputOf(app.pid()))
    EXPECT_EQ(l.find("no longer present"), std::string::npos) << l;
  EXPECT_TRUE(ctl::MessageBoxes::rootJournal().empty());
  EXPECT_EQ(app.Close(h), 0u);
}

TEST_F(DesktopAppDisplayChange, TheCapturedDisplayLeavingEndsTheCapture) {
  App app(root_.path(), right_);
  ASSERT_TRUE(app.started());
  HWND h = app.Window();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(testsupport::Eventually([&] { return Title(h) == u"Virelith Desktop App - " + right_; }));

  ASSERT_TRUE(cd::RemoveMonitor(cd::kGpuLuid, 0x1102));
  EXPECT_TRUE(testsupport::Eventually([&] { return Title(h) == u"Virelith Desktop App"; }));
  EXPECT_TRUE(testsupport::Eventually([&] {
    return app.DebugSaid("SampleWindow: captured display '" + rightName_ + "' no longer present after topology change\n");
  })) << ::testing::PrintToString(ctl::Files::debugOutputOf(app.pid()));
  // Without a captured monitor, moving the window starts nothing.
  MoveTo(h, 300);
  ASSERT_TRUE(testsupport::Eventually([&] {
    RECT r{};
    return GetWindowRect(h, &r) && r.left == 300;
  }));
  EXPECT_EQ(Title(h), u"Virelith Desktop App");
  EXPECT_TRUE(ctl::MessageBoxes::rootJournal().empty());
  EXPECT_EQ(app.Close(h), 0u);
}

}  // namespace
