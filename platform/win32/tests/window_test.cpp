// The backend's window placement of another process's window under Wine, which sets the placement
// of its own process's windows only: the window takes the asked show state, and restored as a user
// would, it stands at the asked normal rectangle, whatever state it was in before.
#include "w32/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "window_owner.h"
#include "wine_support.h"

namespace {

struct Case {
  const char* what;
  std::vector<int> start;  // show commands that put the window in its state before the call
  UINT showCmd;
  UINT flags;
  bool maximized, minimized;  // right after the call
  bool restoresMaximized;     // a minimized one's first restore maximizes
};

TEST(SetWindowPlacement, OnAWindowOfAnotherProcessAppliesTheShowStateAndTheNormalRectangle) {
  wine::Child owner(wine::Quoted(wine::TestProgram(L"win32_window_owner.exe")));
  HWND hwnd = nullptr;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return (hwnd = ::FindWindowW(wine::SuiteWindowClass(), owner::kMinimizedTitle)) != nullptr; }, wine::kGuard));

  const Case cases[] = {
      {"maximized, from normal", {}, SW_SHOWMAXIMIZED, 0, true, false, false},
      {"maximized, from minimized", {SW_MINIMIZE}, SW_SHOWMAXIMIZED, 0, true, false, false},
      {"maximized, from maximized", {SW_MAXIMIZE}, SW_SHOWMAXIMIZED, 0, true, false, false},
      {"normal, from maximized", {SW_MAXIMIZE}, SW_SHOWNORMAL, 0, false, false, false},
      {"normal, from minimized from maximized", {SW_MAXIMIZE, SW_MINIMIZE}, SW_SHOWNORMAL, 0, false, false, false},
      {"minimized, from maximized", {SW_MAXIMIZE}, SW_SHOWMINIMIZED, 0, false, true, false},
      {"minimized, restoring to maximized, from normal", {}, SW_SHOWMINIMIZED, WPF_RESTORETOMAXIMIZED, false, true,
       true},
  };
  LONG shift = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Normal first (a minimized window that was maximized restores in two steps), then the state.
    for (int step = 0; step < 2; ++step) ::ShowWindow(hwnd, SW_RESTORE);
    ASSERT_FALSE(::IsIconic(hwnd) || ::IsZoomed(hwnd));
    for (const int show : c.start) ::ShowWindow(hwnd, show);

    shift += 20;
    const RECT normal{100 + shift, 120 + shift, 400 + shift, 320 + shift};
    w32::WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    placement.flags = c.flags;
    placement.showCmd = c.showCmd;
    placement.ptMinPosition = {-1, -1};
    placement.ptMaxPosition = {-1, -1};
    placement.rcNormalPosition = {normal.left, normal.top, normal.right, normal.bottom};
    EXPECT_TRUE(w32::SetWindowPlacement(reinterpret_cast<w32::HWND>(hwnd), &placement));
    EXPECT_EQ(::IsZoomed(hwnd) != FALSE, c.maximized);
    EXPECT_EQ(::IsIconic(hwnd) != FALSE, c.minimized);

    if (c.maximized || c.minimized) ::ShowWindow(hwnd, SW_RESTORE);
    if (c.restoresMaximized) {
      EXPECT_TRUE(::IsZoomed(hwnd));
      ::ShowWindow(hwnd, SW_RESTORE);
    }
    EXPECT_FALSE(::IsIconic(hwnd) || ::IsZoomed(hwnd));
    const RECT r = wine::WindowRectOf(hwnd);
    EXPECT_TRUE(wine::SameRect(r, normal)) << r.left << "," << r.top << " " << r.right << "," << r.bottom;
  }
}

}  // namespace
