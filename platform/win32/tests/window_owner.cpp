// A second process with top-level windows of its own for the Wine checks of the plug-in and of
// another process's window placement: a main window filled with one colour, a window it owns, a
// minimized one and a tool window. It serves their messages until it is ended.
//   win32_window_owner
#include "window_owner.h"
#include "wine_support.h"

int wmain() {
  wine::SuiteWindowClass(owner::kFill);
  const HWND main = wine::CreateSuiteWindow({owner::kMainRect, owner::kMainTitle});
  wine::CreateSuiteWindow({RECT{560, 150, 760, 300}, owner::kOwnedTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, main});
  wine::CreateSuiteWindow(
      {RECT{100, 420, 400, 620}, owner::kMinimizedTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MINIMIZE});
  wine::CreateSuiteWindow({RECT{600, 420, 800, 560}, owner::kToolTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                           WS_EX_TOOLWINDOW});
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
